// One file's copy on Win32, checked against changes made while it is read.
#include "platform/win32/whole_copy.h"

#include <windows.h>

namespace platform::os {

namespace {

// What shows a change of a file's contents: its size and last write time.
struct Version {
    DWORD sizeHigh = 0;
    DWORD sizeLow = 0;
    FILETIME written{};
    bool operator==(const Version& other) const {
        return sizeHigh == other.sizeHigh && sizeLow == other.sizeLow &&
               written.dwLowDateTime == other.written.dwLowDateTime &&
               written.dwHighDateTime == other.written.dwHighDateTime;
    }
};

// Asked by name, which the system answers without opening the file; false
// where it cannot tell.
bool VersionOf(const std::string& path, Version& version) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    version = Version{data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime};
    return true;
}

// The first copy and two more.
constexpr int kAttempts = 3;

}  // namespace

void RemoveOwnCopy(const std::string& name) {
    const DWORD error = GetLastError();
    SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(name.c_str());
    SetLastError(error);
}

// A source that cannot be asked about before is left to the copy, which
// meets the same reason; one that cannot be asked about after (gone
// meanwhile) cannot be vouched for, and is copied again like a changed one.
bool CopyWhole(const std::string& source, const std::string& target) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Version before;
        Version after;
        const bool known = VersionOf(source, before);
        if (!::CopyFileA(source.c_str(), target.c_str(), TRUE)) return false;
        if (!known || (VersionOf(source, after) && after == before)) return true;
        RemoveOwnCopy(target);
    }
    SetLastError(ERROR_FILE_INVALID);
    return false;
}

}  // namespace platform::os
