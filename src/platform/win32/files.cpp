// Files on Win32: the directory test and creation, and the file copier.
#include <windows.h>

#include <algorithm>

#include "platform/key_set.h"
#include "platform/os.h"

namespace platform::os {

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A missing source only leaves nothing to copy.
int NoDirectoryCode(const std::string&) { return 0; }

namespace {

// The text with letter case folded as the file system folds it.
std::string Folded(const std::string& text) {
    std::string folded = text;
    bool plain = true;
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (static_cast<unsigned char>(c) >= 0x80) plain = false;
    }
    if (!plain) {
        const int length =
            LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()), nullptr, 0);
        if (length > 0) {
            folded.assign(static_cast<std::size_t>(length), '\0');
            LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()),
                         folded.data(), length);
        }
    }
    return folded;
}

std::uint64_t FoldedKey(const std::string& path) { return KeyOfBytes(Folded(path)); }

// A handle on the directory (or file) at path itself, links resolved; a
// directory opens only with backup semantics.
HANDLE OpenForQuery(const std::string& path) {
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The volume and file index of what handle stands for.
bool IdentityOf(HANDLE handle, std::uint64_t& volume, std::uint64_t& index) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) return false;
    volume = information.dwVolumeSerialNumber;
    index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return true;
}

// Whether handle stands for the file at path itself.
bool IsFileAt(HANDLE handle, const std::string& path) {
    const HANDLE other = OpenForQuery(path);
    if (other == INVALID_HANDLE_VALUE) return false;
    std::uint64_t volume = 0, index = 0, otherVolume = 0, otherIndex = 0;
    const bool same = IdentityOf(handle, volume, index) && IdentityOf(other, otherVolume, otherIndex) &&
                      volume == otherVolume && index == otherIndex;
    CloseHandle(other);
    return same;
}

// Where the system has the directory at path, every link resolved, folded;
// empty with the reason in LastError when it cannot tell.
std::string FinalPathOf(const std::string& path, bool* opened = nullptr) {
    const HANDLE handle = OpenForQuery(path);
    if (opened != nullptr) *opened = handle != INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) return std::string();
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
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    if (length == 0 || length >= finalPath.size()) return std::string();
    finalPath.resize(length);
    return Folded(finalPath);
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

// Every directory the run writes into lies below the destination root and
// is reached there without a link: a link (or a short name for another
// directory) would carry the write elsewhere, into the source or beside the
// roots. The roots and the path up to the destination root are taken as
// given. Each directory is asked about once; those the run made itself are
// known to be real.
class Destination {
public:
    // Nothing learnt below other roots holds below these.
    void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
        *this = Destination();
        sourceRoot_ = sourceRoot;
        destRoot_ = destRoot;
    }

    // 0 when files may be written into dir (which ends with the delimiter),
    // otherwise the code to report.
    int Refusal(const std::string& dir) {
        if (OnTheWayToRoot(dir)) return 0;
        const std::uint64_t key = FoldedKey(dir);
        if (approved_.Contains(key)) return 0;
        if (key == lastRefused_) return kRefused;
        bool opened = false;
        const std::string finalPath = FinalPathOf(dir, &opened);
        if (finalPath.empty()) {
            const DWORD error = GetLastError();
            // Not there yet: what will be made under its nearest existing level.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                return Refusal(ExtractFilePath(dir.substr(0, dir.size() - 1), Rules()));
            }
            // A directory that stands where the system cannot tell where it
            // lies gets nothing written into it: the system's reason is the
            // report. One that cannot even be opened cannot be written into
            // either; the write reports its own failure.
            if (!opened) return 0;
            return error != ERROR_SUCCESS ? static_cast<int>(error) : kRefused;
        }
        if (!Known()) return kRefused;
        const bool named = ResolvesAsNamed(FullPathOf(dir), fullRoot_, finalPath, finalRoot_, Rules());
        // A destination inside the source is a case of its own: there the
        // source's directories below the root are the destination's.
        const bool inSource = !finalSource_.empty() && IsAtOrBelow(finalPath, finalSource_, Rules()) &&
                              !IsAtOrBelow(finalRoot_, finalSource_, Rules());
        if (!named || inSource) {
            lastRefused_ = key;
            return kRefused;
        }
        approved_.Insert(key);
        return 0;
    }

    // dir was just made by the run inside a directory it may write into.
    void Made(const std::string& dir) { approved_.Insert(FoldedKey(dir)); }

    // The key of a path the run writes, by its part below the destination
    // root, so that the root written as a short name and its long form give
    // the same key (below the root every directory is what it is named).
    std::uint64_t WrittenKey(const std::string& path) const { return FoldedKey(Below(path, destRoot_)); }
    std::uint64_t WrittenKeyOfLongName(const std::string& longName) {
        if (longRoot_.empty()) longRoot_ = LongNameOf(destRoot_);
        return FoldedKey(Below(longName, longRoot_.empty() ? destRoot_ : longRoot_));
    }

    static constexpr int kRefused = ERROR_CANT_RESOLVE_FILENAME;

private:
    // The destination root and every level above it.
    bool OnTheWayToRoot(const std::string& dir) const {
        return dir.size() <= destRoot_.size() && destRoot_.compare(0, dir.size(), dir) == 0;
    }

    static std::string Below(const std::string& path, const std::string& root) {
        const bool under = path.size() >= root.size() && Folded(path.substr(0, root.size())) == Folded(root);
        return under ? path.substr(root.size()) : path;
    }

    // The roots' own places, asked once both exist.
    bool Known() {
        if (finalRoot_.empty()) {
            finalRoot_ = FinalPathOf(destRoot_);
            fullRoot_ = FullPathOf(destRoot_);
            if (finalRoot_.empty() || fullRoot_.empty()) {
                finalRoot_.clear();
                return false;
            }
            finalSource_ = FinalPathOf(sourceRoot_);
        }
        return true;
    }

    std::string sourceRoot_;
    std::string destRoot_;
    std::string fullRoot_;
    std::string finalRoot_;
    std::string finalSource_;
    std::string longRoot_;
    KeySet approved_;
    std::uint64_t lastRefused_ = 0;
};

Destination g_destination;

}  // namespace

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
    g_destination.SetRoots(sourceRoot, destRoot);
}

bool MakeDirectory(const std::string& path) {
    if (const int refusal = g_destination.Refusal(ExtractFilePath(path, Rules()))) {
        SetLastError(static_cast<DWORD>(refusal));
        return false;
    }
    if (!CreateDirectoryA(path.c_str(), nullptr)) return false;
    g_destination.Made(IncludeTrailingBackslash(path, Rules()));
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

const int kLinkLoopError = ERROR_CANT_RESOLVE_FILENAME;

namespace {

// Failures that stop a copy after it has started writing the new file.
bool FailedWhileWriting(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_WRITE_FAULT ||
           error == ERROR_READ_FAULT;
}

bool NameTaken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

// Removes a temporary copy of the run's own, which carries the source's
// attributes (read-only included), keeping the caller's error.
void RemoveTemporary(const std::string& name) {
    const DWORD error = GetLastError();
    SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(name.c_str());
    SetLastError(error);
}

}  // namespace

struct FileCopier::State {
    // What this run has written, by folded name below the destination root:
    // two source names that differ only in letter case (from a case-sensitive
    // folder or share), or a name and another's short alias, lead to one
    // destination, and the later one must not replace the earlier.
    KeySet written;
    std::uint32_t temporaries = 0;

    bool Replace(const std::string& source, const std::string& target);
};

// The name is taken: the new file is made under a temporary name beside it
// and then put in its place, so that the file standing there is never
// written into (it may be a hard link or a link to a file elsewhere) and
// stays as it was when the copy fails.
bool FileCopier::State::Replace(const std::string& source, const std::string& target) {
    const std::string longName = LongNameOf(target);
    const bool hasLongName = !longName.empty();
    const std::uint64_t longKey = hasLongName ? g_destination.WrittenKeyOfLongName(longName) : 0;
    if (hasLongName && written.Contains(longKey)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    // What stands there may be replaced by a copy only where the system
    // would let a copy write it (not read-only, not held open, the user's
    // rights); opening it for writing asks exactly that and changes nothing.
    // A link that leads nowhere is simply replaced.
    const HANDLE existing = CreateFileA(target.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        // The source itself (the destination is the source, or leads there):
        // a copy would take the original's place. Refused as the system
        // refuses a file copied onto itself.
        const bool itself = IsFileAt(existing, source);
        CloseHandle(existing);
        if (itself) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
    } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return false;
    }
    const std::string prefix =
        ExtractFilePath(target, Rules()) + ".zarncopy-" + std::to_string(GetCurrentProcessId()) + "-";
    std::string temporary;
    DWORD error = ERROR_FILE_EXISTS;
    // A name left by an earlier run is passed over.
    for (int attempt = 0; attempt < 100 && NameTaken(error); ++attempt) {
        temporary = prefix + std::to_string(++temporaries);
        if (::CopyFileA(source.c_str(), temporary.c_str(), TRUE)) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        if (!NameTaken(error)) RemoveTemporary(temporary);
        SetLastError(error);
        return false;
    }
    if (!MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        RemoveTemporary(temporary);
        return false;
    }
    written.Insert(g_destination.WrittenKey(target));
    if (hasLongName) written.Insert(longKey);
    return true;
}

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() = default;

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    const std::uint64_t key = g_destination.WrittenKey(target);
    if (state_->written.Contains(key)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    if (const int refusal = g_destination.Refusal(ExtractFilePath(target, Rules()))) {
        SetLastError(static_cast<DWORD>(refusal));
        return false;
    }
    // A new name costs one call; only a taken name goes the longer way.
    if (::CopyFileA(source.c_str(), target.c_str(), TRUE)) {
        state_->written.Insert(key);
        return true;
    }
    const DWORD error = GetLastError();
    if (NameTaken(error) && !failIfExists) return state_->Replace(source, target);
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
