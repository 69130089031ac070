// Files on Win32: the directory test and creation, and the file copier.
#include <windows.h>

#include "platform/key_set.h"
#include "platform/os.h"

namespace platform::os {

void SetRoots(const std::string&, const std::string&) {}

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A missing source only leaves nothing to copy.
int NoDirectoryCode(const std::string&) { return 0; }

bool MakeDirectory(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

namespace {

// Failures that stop a copy after it has started writing the new file.
bool FailedWhileWriting(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_WRITE_FAULT ||
           error == ERROR_READ_FAULT;
}

// The destination's text with letter case folded as the file system folds
// it, as a key.
std::uint64_t FoldedKey(const std::string& path) {
    std::string folded = path;
    bool plain = true;
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (static_cast<unsigned char>(c) >= 0x80) plain = false;
    }
    if (!plain) {
        const int length =
            LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.data(), static_cast<int>(path.size()), nullptr, 0);
        if (length > 0) {
            folded.assign(static_cast<std::size_t>(length), '\0');
            LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.data(), static_cast<int>(path.size()),
                         folded.data(), length);
        }
    }
    return KeyOfBytes(folded);
}

}  // namespace

struct FileCopier::State {
    // What this run has written: two source names that differ only in letter
    // case (from a case-sensitive folder or share) lead to one destination,
    // and the later one must not replace the earlier.
    KeySet written;
};

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() = default;

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    const std::uint64_t key = FoldedKey(target);
    if (state_->written.Contains(key)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    if (::CopyFileA(source.c_str(), target.c_str(), failIfExists)) {
        state_->written.Insert(key);
        return true;
    }
    const DWORD error = GetLastError();
    // Some systems leave the half-written file behind; it must not pass for a copy.
    if (FailedWhileWriting(error)) DeleteFileA(target.c_str());
    SetLastError(error);
    return false;
}

// Copies stay one after another here: the system's copy is one call, and
// under an emulator a single server does the work anyway.
void FileCopier::Plan(std::size_t, PairFn) {}

void FileCopier::Reached(std::size_t) {}

void FileCopier::EndPlan() {}

}  // namespace platform::os
