// Owned handles on Win32 and what they stand for.
#include "platform/win32/handles.h"

#include <algorithm>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/win32/source_directories.h"

namespace platform::os {

// The text with letter case folded as the file system folds it.
std::string Folded(const std::string& text) { return LetterCaseFold()(text); }

std::uint64_t FoldedKey(const std::string& path) { return KeyOfBytes(Folded(path)); }

// A handle on the directory (or file) at path itself, links resolved; a
// directory opens only with backup semantics.
HANDLE OpenForQuery(const std::string& path) {
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The volume and file index of what handle stands for.
bool IdentityOf(HANDLE handle, std::uint64_t& volume, std::uint64_t& index) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) return false;
    volume = information.dwVolumeSerialNumber;
    index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return true;
}

// Whether handle stands for the file at path itself. The file indexes tell
// most files apart without the volumes, which cost an emulator a round trip
// each (IndexOf).
bool IsFileAt(HANDLE handle, const std::string& path) {
    const OwnedHandle other(OpenForQuery(path));
    if (!other.Valid()) return false;
    std::uint64_t volume = 0, index = 0, otherVolume = 0, otherIndex = 0;
    if (IndexOf(handle, index) && IndexOf(other.Get(), otherIndex) && index != otherIndex) return false;
    return IdentityOf(handle, volume, index) && IdentityOf(other.Get(), otherVolume, otherIndex) &&
           volume == otherVolume && index == otherIndex;
}

// Where the system has what handle stands for, every link resolved, folded;
// empty with the reason in LastError when it cannot tell.
std::string FinalPathOf(HANDLE handle) {
    std::string finalPath(MAX_PATH, '\0');
    DWORD length = 0;
    // Too small a buffer gets the size it needs (the terminating null
    // counted on some systems, not on others) or no more than "more data":
    // grown until the path fits, up to the longest path there is.
    constexpr std::size_t kLongest = 3 * 32768;
    while (true) {
        length = GetFinalPathNameByHandleA(handle, finalPath.data(), static_cast<DWORD>(finalPath.size()), 0);
        if (length > 0 && length < finalPath.size()) break;
        const bool more = length >= finalPath.size() || GetLastError() == ERROR_MORE_DATA;
        if (!more || finalPath.size() >= kLongest) break;
        finalPath.assign(std::max<std::size_t>(std::size_t{length} + 1, finalPath.size() * 2), '\0');
    }
    if (length == 0 || length >= finalPath.size()) return std::string();
    finalPath.resize(length);
    return Folded(finalPath);
}

std::string FinalPathOf(const std::string& path) {
    const OwnedHandle handle(OpenForQuery(path));
    return handle.Valid() ? FinalPathOf(handle.Get()) : std::string();
}

// The long form of path (no short names in it); empty when the system has
// none for it.
std::string LongNameOf(const std::string& path) {
    char longName[MAX_PATH * 2];
    const DWORD length = GetLongPathNameA(path.c_str(), longName, sizeof longName);
    return length > 0 && length < sizeof longName ? std::string(longName, length) : std::string();
}

// The full path of path, folded; empty when the system cannot complete it.
std::string FullPathOf(const std::string& path) {
    std::string full(MAX_PATH, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {  // long paths: the size it needs
        full.assign(length, '\0');
        length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size()) return std::string();
    full.resize(length);
    return Folded(full);
}

// Whether a and b, taken at about the same moment, describe one file: the
// same identity and the same times. Two file systems without serial numbers
// give the same (none) and may number their files alike; their times tell
// them apart.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    const auto same = [](const FILETIME& x, const FILETIME& y) {
        return x.dwLowDateTime == y.dwLowDateTime && x.dwHighDateTime == y.dwHighDateTime;
    };
    return IdentityIn(a) == IdentityIn(b) && same(a.ftCreationTime, b.ftCreationTime) &&
           same(a.ftLastWriteTime, b.ftLastWriteTime);
}

}  // namespace platform::os
