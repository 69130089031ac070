// The standard streams on Win32: the handles, their kind, and whole writes.
#include <windows.h>

#include "platform/failures.h"
#include "platform/os.h"

namespace platform::os {

namespace {

// Set by OpenStandardOutput, which must run before any WriteStandardOutput.
HANDLE g_outputHandle = INVALID_HANDLE_VALUE;

int WriteAll(HANDLE handle, const char* data, std::size_t size) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) {
        return static_cast<int>(GetLastError());
    }
    // A write the system calls successful but short is reported as a full disk.
    return written == size ? 0 : kIoDiskFull;
}

}  // namespace

int OpenStandardOutput(bool& isCharDevice) {
    g_outputHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    // Null means the process has no standard output; both it and the invalid handle read as not
    // open.
    if (g_outputHandle == INVALID_HANDLE_VALUE || g_outputHandle == nullptr) return kIoNotOpen;
    const DWORD type = GetFileType(g_outputHandle);
    // FILE_TYPE_CHAR marks a character device such as a console.
    if (type == FILE_TYPE_UNKNOWN) return kIoNotOpen;
    isCharDevice = type == FILE_TYPE_CHAR;
    return 0;
}

int WriteStandardOutput(const char* data, std::size_t size) { return WriteAll(g_outputHandle, data, size); }

void WriteStandardError(std::string_view text) {
    const HANDLE errorHandle = GetStdHandle(STD_ERROR_HANDLE);
    if (errorHandle != INVALID_HANDLE_VALUE && errorHandle != nullptr) {
        DWORD written = 0;
        // The outcome is not checked: nothing is reported when standard error cannot be written.
        WriteFile(errorHandle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

// Written as given, with no line break added.
void WriteStandardErrorLine(std::string_view text) { WriteStandardError(text); }

}  // namespace platform::os
