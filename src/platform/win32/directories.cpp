// Directories on Win32: the test, the making and the identity.
#include <windows.h>

#include "platform/os.h"
#include "platform/win32/handles.h"
#include "platform/win32/held_destination.h"
#include "platform/win32/new_names.h"

namespace platform::os {

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A missing source only leaves nothing to copy.
int NoDirectoryCode(const std::string&) { return 0; }

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) { held::SetRoots(sourceRoot, destRoot); }

bool MakeDirectory(const std::string& path) {
    const int refusal = held::Enter(ExtractFilePath(path, Rules()));
    if (refusal != 0) {
        SetLastError(refusal == held::kMissing ? ERROR_PATH_NOT_FOUND : static_cast<DWORD>(refusal));
        return false;
    }
    // Nothing is made in the source.
    if (held::RootIsSource()) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    if (!NameKept(path) || !CreateDirectoryA(path.c_str(), nullptr)) return false;
    held::Made(IncludeTrailingBackslash(path, Rules()));
    return true;
}

// Made directories keep the system's own attributes and times here.
void DirectoryStandsFor(const std::string&, const std::string&) {}

bool DirectoryIdentity(const std::string& dir, std::uint64_t& volume, std::uint64_t& index) {
    const HANDLE handle = OpenForQuery(dir);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = IdentityOf(handle, volume, index);
    CloseHandle(handle);
    return known;
}

// ".." is taken from the path's text here: a junction's or a link's parent
// is the one it is named under, so the final path stands in for dir, with
// the prefix that turns off that reading taken off.
std::string ResolvedDirectory(const std::string& dir) {
    std::string resolved = FinalPathOf(dir);
    if (resolved.empty()) return dir;
    if (resolved.starts_with("\\\\?\\UNC\\")) {
        resolved.erase(2, 6);
    } else if (resolved.starts_with("\\\\?\\")) {
        resolved.erase(0, 4);
    }
    return IncludeTrailingBackslash(resolved, Rules());
}

const int kLinkLoopError = ERROR_CANT_RESOLVE_FILENAME;

}  // namespace platform::os
