// Owned handles on Win32, and what a handle or a path stands for: its
// identity, its final path, its long and full names. Paths come back folded
// as the file system folds letter case, so that they compare as names do.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

namespace platform::os {

// The text with letter case folded as the file system folds it.
std::string Folded(const std::string& text);
std::uint64_t FoldedKey(const std::string& path);

// A handle that closes itself.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~OwnedHandle() {
        if (Valid()) CloseHandle(handle_);
    }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// A handle on the directory (or file) at path itself, links resolved; a
// directory opens only with backup semantics.
HANDLE OpenForQuery(const std::string& path);

// The volume and file index of what handle stands for.
bool IdentityOf(HANDLE handle, std::uint64_t& volume, std::uint64_t& index);

// Whether handle stands for the file at path itself.
bool IsFileAt(HANDLE handle, const std::string& path);

// Where the system has what handle (or path) stands for, every link
// resolved, folded; empty with the reason in LastError when it cannot tell.
std::string FinalPathOf(HANDLE handle);
std::string FinalPathOf(const std::string& path);

// The long form of path (no short names in it); empty when the system has
// none for it.
std::string LongNameOf(const std::string& path);

// The full path of path, folded; empty when the system cannot complete it.
std::string FullPathOf(const std::string& path);

// Whether a and b, taken at about the same moment, describe one file.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);

}  // namespace platform::os
