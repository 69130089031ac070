// The platform layer on the Win32 ANSI functions.
#include <windows.h>


#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/cmdline.h"
#include "platform/force_directories.h"
#include "platform/key_set.h"
#include "platform/system.h"

namespace platform {

namespace {

constexpr char kLineBreak[] = "\r\n";
// Marks the record handed to the system's filter for a C++ failure.
constexpr DWORD kProgramFailureCode = 0xE07A0001;

PathRules g_pathRules;
std::vector<std::string> g_arguments;

LeadBytes AnsiLeadBytes() {
    LeadBytes leadBytes;
    CPINFO info;
    if (GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 2) {
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
            for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b) leadBytes.lead[b] = true;
        }
    }
    return leadBytes;
}

int OpenStandardOutput(HANDLE& handle, bool& isCharDevice) {
    handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return kIoNotOpen;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN) return kIoNotOpen;
    isCharDevice = type == FILE_TYPE_CHAR;
    return 0;
}

int WriteAll(HANDLE handle, const char* data, std::size_t size) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) {
        return static_cast<int>(GetLastError());
    }
    return written == size ? 0 : kIoDiskFull;
}

HANDLE g_outputHandle = INVALID_HANDLE_VALUE;

TextOutput g_output(
    ByteSink{
        [](bool& isCharDevice) { return OpenStandardOutput(g_outputHandle, isCharDevice); },
        [](const char* data, std::size_t size) { return WriteAll(g_outputHandle, data, size); },
    },
    kLineBreak);

bool SameTextUserLocale(std::string_view a, std::string_view b) {
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

std::string ModuleFileName(HMODULE module) {
    std::vector<char> buffer(MAX_PATH + 1);
    while (true) {
        const DWORD length = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        if (length < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

// Converts an ANSI text in place for the console's OEM code page. The
// conversion lives in user32, which takes Wine tens of milliseconds to load
// at every start, so it is loaded only on this rare way out.
void ConvertToOem(std::string& text) {
    using CharToOemFn = BOOL(WINAPI*)(LPCSTR, LPSTR);
    const HMODULE user32 = LoadLibraryA("user32.dll");
    const FARPROC address = user32 != nullptr ? GetProcAddress(user32, "CharToOemA") : nullptr;
    if (address != nullptr) reinterpret_cast<CharToOemFn>(reinterpret_cast<void*>(address))(text.c_str(), text.data());
}

// Writes the last-chance report for a failure raised at address and returns
// the exit code.
int ReportUnhandled(const char* className, const std::string& message, const void* address) {
    g_output.Close();
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &module);
    const std::string moduleName = ExtractFileName(ModuleFileName(module), g_pathRules);
    const auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
    std::string report = LastChanceReport(className, moduleName, offset, message, kLineBreak);
    ConvertToOem(report);
    report += kLineBreak;
    const HANDLE errorHandle = GetStdHandle(STD_ERROR_HANDLE);
    if (errorHandle != INVALID_HANDLE_VALUE && errorHandle != nullptr) {
        DWORD written = 0;
        WriteFile(errorHandle, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    }
    return 1;
}

// Processor faults never become C++ exceptions; they end here.
LONG WINAPI FaultFilter(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode == kProgramFailureCode) return EXCEPTION_CONTINUE_SEARCH;
    char message[96];
    const char* className;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        className = "EAccessViolation";
        std::snprintf(message, sizeof message, "Access violation: %s of address %08lX",
                  record->ExceptionInformation[0] == 0 ? "read" : "write",
                  static_cast<unsigned long>(record->ExceptionInformation[1]));
    } else {
        className = "EExternalException";
        std::snprintf(message, sizeof message, "External exception %08lX", static_cast<unsigned long>(record->ExceptionCode));
    }
    ExitProcess(static_cast<UINT>(ReportUnhandled(className, message, record->ExceptionAddress)));
}

// The system's unhandled-exception filter sees a C++ failure first (it may
// start a debugger); then the program reports it.
int LastChance(const char* className, const std::string& message, const void* address) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kProgramFailureCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = const_cast<void*>(address);
    CONTEXT context{};
    RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers{&record, &context};
    UnhandledExceptionFilter(&pointers);
    return ReportUnhandled(className, message, address);
}

void StartUp() {
    g_pathRules.leadBytes = AnsiLeadBytes();
    g_arguments = SplitCommandLine(GetCommandLineA(), g_pathRules.leadBytes);
    SetUnhandledExceptionFilter(FaultFilter);
}

bool ExistsForWalk(const std::string& path, void*) { return DirectoryExists(path); }
bool CreateForWalk(const std::string& path, void*) { return CreateDir(path); }

}  // namespace

// The arguments are cut from the system's command line instead, by the
// program's own rules.
[[noreturn]] void RunProgram(int (*mainBlock)(), int, char**) {
    const int exitCode = RunGuarded(
        [&] {
            StartUp();
            return mainBlock();
        },
        LastChance);
    g_output.Close();
    ExitProcess(static_cast<UINT>(exitCode));
}

std::string ParamStr(int n) {
    if (n == 0) {
        // Without it the destination would silently become the drive's root.
        std::string path = ModuleFileName(nullptr);
        if (path.empty()) RaiseLastOSError();
        return path;
    }
    return ArgumentAt(g_arguments, n);
}

int ParamCount() { return static_cast<int>(g_arguments.size()); }

bool FindCmdLineSwitch(char letter) { return HasSwitch(g_arguments, letter, "-/", SameTextUserLocale); }

const PathRules& SystemPathRules() { return g_pathRules; }

TextOutput& Output() { return g_output; }

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDir(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool ForceDirectories(const std::string& path) {
    return ForceDirectories(path, g_pathRules, DirectoryOps{ExistsForWalk, CreateForWalk});
}

namespace {

// Failures that stop a copy after it has started writing the new file.
bool FailedWhileWriting(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_WRITE_FAULT ||
           error == ERROR_READ_FAULT;
}

}  // namespace

namespace {

// What this run has written, by the destination's text with letter case
// folded as the file system folds it: two source names that differ only in
// case (from a case-sensitive folder or share) lead to one destination, and
// the later one must not replace the earlier.
KeySet g_written;

std::uint64_t FoldedKey(const std::string& path) {
    std::string folded = path;
    bool plain = true;
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (static_cast<unsigned char>(c) >= 0x80) plain = false;
    }
    if (!plain) {
        const int length = LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.data(),
                                        static_cast<int>(path.size()), nullptr, 0);
        if (length > 0) {
            folded.assign(static_cast<std::size_t>(length), '\0');
            LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.data(), static_cast<int>(path.size()),
                         folded.data(), length);
        }
    }
    return KeyOfBytes(folded);
}

}  // namespace

bool CopyFileA(const std::string& existingFile, const std::string& newFile, bool failIfExists) {
    const std::uint64_t key = FoldedKey(newFile);
    if (g_written.Contains(key)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    if (::CopyFileA(existingFile.c_str(), newFile.c_str(), failIfExists)) {
        g_written.Insert(key);
        return true;
    }
    const DWORD error = GetLastError();
    // Some systems leave the half-written file behind; it must not pass for a copy.
    if (FailedWhileWriting(error)) DeleteFileA(newFile.c_str());
    SetLastError(error);
    return false;
}

[[noreturn]] void RaiseLastOSError() { RaiseOSError(static_cast<int>(GetLastError())); }

[[noreturn]] void RaiseOSError(int code) {
    throw EOSError(code, OSErrorMessage(code, SysErrorMessage(code), kLineBreak));
}

std::string SysErrorMessage(int code) {
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                             FORMAT_MESSAGE_ARGUMENT_ARRAY;
    char buffer[256];
    const DWORD length = FormatMessageA(kFlags, nullptr, static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
    return TrimSystemText(std::string_view(buffer, length));
}

void SetThreadLocale(std::uint32_t localeId) { ::SetThreadLocale(localeId); }

void SearchHandle::Close() {
    if (value != nullptr) ::FindClose(static_cast<HANDLE>(value));
    value = nullptr;
}

namespace {

// The name in the ANSI code page, with the code page's default character
// for every character it lacks. The system's ANSI listing would put a
// look-alike there instead (a-macron becomes a), which may be the name of
// another file, so that one would be copied twice and this one never.
std::string AnsiName(const wchar_t* name) {
    char buffer[MAX_PATH * 2 + 2];
    int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, buffer, sizeof buffer, nullptr, nullptr);
    // Code pages without look-alikes (UTF-8) take no flags.
    if (length == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
        length = WideCharToMultiByte(CP_ACP, 0, name, -1, buffer, sizeof buffer, nullptr, nullptr);
    }
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length - 1)) : std::string();
}

// Delivers the entry in data unless its attributes hold it back.
bool Deliver(const WIN32_FIND_DATAW& data, SearchRec& rec) {
    constexpr DWORD kFilteredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 8 | FILE_ATTRIBUTE_DIRECTORY;
    if ((data.dwFileAttributes & rec.heldBack & kFilteredBits) != 0) return false;
    rec.Attr = data.dwFileAttributes;
    rec.Name = AnsiName(data.cFileName);
    return true;
}

int NextEntry(SearchRec& rec) {
    WIN32_FIND_DATAW data;
    do {
        if (!FindNextFileW(static_cast<HANDLE>(rec.handle.value), &data)) return static_cast<int>(GetLastError());
    } while (!Deliver(data, rec));
    return 0;
}

}  // namespace

int FindFirst(const std::string& dir, std::uint32_t attrMask, SearchRec& rec) {
    rec.handle.Close();
    rec.heldBack = ~attrMask;
    // Listed through the wide functions only to see each name's real characters.
    const std::string pattern = dir + "*.*";
    std::wstring widePattern(pattern.size() + 1, L'\0');
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, pattern.c_str(), -1, widePattern.data(),
                                               static_cast<int>(widePattern.size()));
    if (wideLength == 0) return static_cast<int>(GetLastError());
    WIN32_FIND_DATAW data;
    const HANDLE handle = FindFirstFileW(widePattern.c_str(), &data);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // "Nothing matches" is also the answer for a directory that vanished;
        // only one that still stands is empty (a drive's root has no dots).
        if (error == ERROR_FILE_NOT_FOUND) {
            widePattern.resize(static_cast<std::size_t>(wideLength) - 1 - 3);  // without "*.*"
            const DWORD attributes = GetFileAttributesW(widePattern.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return ERROR_NO_MORE_FILES;
            }
        }
        return static_cast<int>(error);
    }
    rec.handle.value = handle;
    if (Deliver(data, rec)) return 0;
    const int result = NextEntry(rec);
    if (result != 0) rec.handle.Close();
    return result;
}

int FindNext(SearchRec& rec) { return NextEntry(rec); }

void FindClose(SearchRec& rec) { rec.handle.Close(); }

bool EndOfListing(int code) { return code == ERROR_NO_MORE_FILES; }

namespace {

// Names the system takes for devices in any directory, with or without an
// extension: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9.
bool IsDeviceName(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && (base.back() == ' ' || base.back() == ':')) base.pop_back();
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace

// A trailing dot or space is dropped by the path rules, so "a." would be read
// and written as "a", another file's name; a device name opens the device.
int NameErrorCode(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return 0;
    const char last = name.back();
    if (last == '.' || last == ' ' || IsDeviceName(name)) return ERROR_INVALID_NAME;
    return 0;
}

}  // namespace platform
