// Files on Win32: the directory test and creation, and the file copier.
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/file_time.h"
#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/win32/listing.h"
#include "platform/win32/new_names.h"
#include "platform/win32/source_directories.h"
#include "platform/win32/whole_copy.h"

namespace platform::os {

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A missing source only leaves nothing to copy.
int NoDirectoryCode(const std::string&) { return 0; }

namespace {

// The text with letter case folded as the file system folds it.
std::string Folded(const std::string& text) { return LetterCaseFold()(text); }

std::uint64_t FoldedKey(const std::string& path) { return KeyOfBytes(Folded(path)); }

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

// The system's code for a copy into a directory that is not there: what
// the copy itself would say, which looks at the source first.
DWORD MissingDirectoryCode(const std::string& source) {
    const HANDLE handle = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(handle);
    return ERROR_PATH_NOT_FOUND;
}

// Every directory the run writes into lies below the destination root, is
// reached there without a link, and is none of the source's directories: a
// link (or a short name for another directory) would carry the write
// elsewhere, into the source or beside the roots, and so would a mount of
// the source. The roots and the path up to the destination root are taken
// as given.
//
// A directory is written into only while it and every level from the
// destination root down to it are held open without delete sharing, and it
// is checked after it is held: nothing that honours share modes can rename,
// move or remove one of them meanwhile (holding a directory does not keep
// the directories above it in place, so each level is held). The levels
// held are those of the directory the pass is in; moving on releases the
// ones it leaves, so a run holds no more handles than the tree is deep.
class Destination {
public:
    // A directory that does not stand, which the copy reports in its own words.
    static constexpr int kMissing = -1;
    static constexpr int kRefused = ERROR_CANT_RESOLVE_FILENAME;

    // Nothing learnt below other roots holds below these.
    void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
        *this = Destination();
        ForgetSourceDirectories();
        sourceRoot_ = sourceRoot;
        destRoot_ = destRoot;
        foldedRoot_ = Folded(destRoot);
    }

    // 0 when files may be written into dir (which ends with the delimiter):
    // it is held, and so is every level down to it. Otherwise kMissing, or
    // the code to report.
    int Enter(const std::string& dir) {
        const std::string folded = Folded(dir);
        if (!held_.empty() && held_.back().folded == folded) return 0;
        if (OnTheWayToRoot(folded)) return 0;
        if (folded == refused_) return refusedCode_;
        // The levels from the root down to dir.
        std::vector<std::string> levels;
        std::string level = dir;
        while (level.size() > destRoot_.size()) {
            levels.push_back(level);
            level = ExtractFilePath(level.substr(0, level.size() - 1), Rules());
        }
        if (Folded(level) != foldedRoot_) return Refuse(folded, kRefused);
        levels.push_back(level);
        std::reverse(levels.begin(), levels.end());
        std::size_t common = 0;
        while (common < held_.size() && common < levels.size() && held_[common].folded == Folded(levels[common])) {
            ++common;
        }
        held_.resize(common);
        for (std::size_t i = common; i < levels.size(); ++i) {
            const int code = Hold(levels[i], i == 0);
            // A level the system would make under another name was refused
            // for that, not merely not made.
            // A dry run makes no file to ask the system with.
            if (code == kMissing) {
                return SwitchGiven('L') || NameKept(levels[i]) ? code : Refuse(folded, ERROR_FILENAME_EXCED_RANGE);
            }
            if (code != 0) return Refuse(folded, code);
        }
        return 0;
    }

    // dir (which ends with the delimiter) was just made by the run.
    void Made(const std::string& dir) { made_.insert(Folded(dir)); }

    // Whether the destination root is the source root (held first): every
    // file would be copied onto itself. A file system that folds letter case
    // but numbers each spelling apart (exFAT through FUSE) shows it only by
    // the folded final paths.
    bool RootIsSource() const { return rootIsSource_; }

    // The key of a path the run writes, by its part below the destination
    // root, so that the root written as a short name and its long form give
    // the same key (below the root every directory is what it is named).
    std::uint64_t WrittenKey(const std::string& path) const { return FoldedKey(Below(path, destRoot_)); }
    std::uint64_t WrittenKeyOfLongName(const std::string& longName) {
        if (longRoot_.empty()) longRoot_ = LongNameOf(destRoot_);
        return FoldedKey(Below(longName, longRoot_.empty() ? destRoot_ : longRoot_));
    }

private:
    struct Held {
        std::string folded;  // the path as the pass names it, folded
        OwnedHandle handle;
    };

    // Strictly above the destination root.
    bool OnTheWayToRoot(const std::string& folded) const {
        return folded.size() < foldedRoot_.size() && foldedRoot_.compare(0, folded.size(), folded) == 0;
    }

    int Refuse(const std::string& folded, int code) {
        refused_ = folded;
        refusedCode_ = code;
        return code;
    }

    static std::string Below(const std::string& path, const std::string& root) {
        const bool under = path.size() >= root.size() && Folded(path.substr(0, root.size())) == Folded(root);
        return under ? path.substr(root.size()) : path;
    }

    // A source directory's path as the scan listed it, relative to the
    // source root and folded; empty with false when it is not below it.
    bool RelativeToSource(const std::string& listed, std::string& relative) const {
        if (listed.size() < sourceRoot_.size() || Folded(listed.substr(0, sourceRoot_.size())) != Folded(sourceRoot_)) {
            return false;
        }
        relative = Folded(listed.substr(sourceRoot_.size()));
        return true;
    }

    // The source directory that information describes, as the scan listed
    // it, or null. The scan noted each by its file index alone, so each path
    // listed under this one's index is asked again now: the same file at the
    // same moment counts, and so does a path that holds a file of another
    // index now (this one was listed there and moved since); of the same
    // index, one with other times or on another volume is another file.
    static const std::string* SourceDirectory(const BY_HANDLE_FILE_INFORMATION& information) {
        const std::uint64_t index = IdentityIn(information).index;
        const std::vector<std::string>* listed = ListedSourceDirectories(index);
        if (listed == nullptr) return nullptr;
        for (const std::string& path : *listed) {
            const OwnedHandle source(OpenForQuery(path));
            BY_HANDLE_FILE_INFORMATION now{};
            // What cannot be asked again is taken to be the source still.
            if (!source.Valid() || GetFileInformationByHandle(source.Get(), &now) == 0) return &path;
            if (SameFile(now, information) || IdentityIn(now).index != index) return &path;
        }
        return nullptr;
    }

    // Opens the level at path (the root when root), checks it and holds it:
    // 0, kMissing, or the code to report.
    int Hold(const std::string& path, bool root) {
        OwnedHandle handle(CreateFileA(path.c_str(), FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle.Valid()) {
            const DWORD error = GetLastError();
            // No directory there: none by that name, a file at a level (a
            // file's name with a delimiter after it is no name), a path
            // longer than the system takes.
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME &&
                error != ERROR_DIRECTORY && error != ERROR_FILENAME_EXCED_RANGE) {
                return static_cast<int>(error);
            }
            // A name that stands and leads nowhere is a link.
            const OwnedHandle name(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            return name.Valid() ? kRefused : kMissing;
        }
        const std::string finalPath = FinalPathOf(handle.Get());
        const DWORD finalPathError = GetLastError();
        // The rest is asked through a handle of its own, let go at once: an
        // emulator keeps a descriptor for every handle that is asked about,
        // and a deep tree would exhaust them. What the path leads to cannot
        // change while it is held, from the root down.
        BY_HANDLE_FILE_INFORMATION information{};
        // The whole identity is asked only of the root and of a level that
        // shares its file index with a source directory (IndexOf): no other
        // can be one. Otherwise information holds the attributes alone.
        bool identified = true;
        {
            const OwnedHandle query(OpenForQuery(path));
            if (!query.Valid()) return ErrorOr(kRefused);
            std::uint64_t index = 0;
            FILE_BASIC_INFO basic{};
            if (!root && IndexOf(query.Get(), index) && ListedSourceDirectories(index) == nullptr &&
                GetFileInformationByHandleEx(query.Get(), FileBasicInfo, &basic, sizeof basic)) {
                information.dwFileAttributes = basic.FileAttributes;
                identified = false;
            } else if (GetFileInformationByHandle(query.Get(), &information) == 0) {
                return ErrorOr(kRefused);
            }
            if (!finalPath.empty() && FinalPathOf(query.Get()) != finalPath) return kRefused;
        }
        // A file stands where a directory should: the copy could not go there.
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_PATH_NOT_FOUND;
        SetLastError(finalPathError);
        if (root) {
            LearnRoot(path, finalPath, information);
        } else if (const int refusal = Placed(path, finalPath, identified ? &information : nullptr)) {
            return refusal;
        }
        held_.push_back(Held{Folded(path), std::move(handle)});
        return 0;
    }

    // 0 when the directory at path, with the final path its held handle
    // gives, may be written into; identity is its whole identity, null where
    // its file index is no source directory's.
    int Placed(const std::string& path, const std::string& finalPath, const BY_HANDLE_FILE_INFORMATION* identity) {
        if (finalPath.empty()) {
            // Where the system cannot tell where it lies (an emulator that
            // looks up final paths no longer than MAX_PATH), its reason is
            // the report; but a directory the run made is known by its name,
            // as long as no link stands there now (the levels above it are
            // held and placed).
            const DWORD error = GetLastError();
            const DWORD attributes = GetFileAttributesA(path.c_str());
            const bool plain = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (made_.count(Folded(path)) == 0 || !plain) return error != ERROR_SUCCESS ? static_cast<int>(error) : kRefused;
        } else {
            if (finalRoot_.empty() || fullRoot_.empty()) return kRefused;
            if (!ResolvesAsNamed(FullPathOf(path), fullRoot_, finalPath, finalRoot_, Rules())) return kRefused;
            // A destination inside the source is a case of its own: there the
            // source's directories below the root are the destination's.
            if (!rootInSource_ && !finalSource_.empty() && IsAtOrBelow(finalPath, finalSource_, Rules())) {
                return kRefused;
            }
        }
        if (const std::string* source = identity != nullptr ? SourceDirectory(*identity) : nullptr) {
            std::string relative;
            const bool own = rootInSource_ && RelativeToSource(*source, relative) &&
                             relative.compare(0, rootInSourceAt_.size(), rootInSourceAt_) == 0;
            if (!own) return kRefused;
        }
        return 0;
    }

    // The roots' own places, once the destination root is held.
    void LearnRoot(const std::string& path, const std::string& finalPath,
                   const BY_HANDLE_FILE_INFORMATION& information) {
        finalRoot_ = finalPath;
        fullRoot_ = FullPathOf(path);
        finalSource_ = FinalPathOf(sourceRoot_);
        if (!finalSource_.empty() && !finalRoot_.empty() && IsAtOrBelow(finalRoot_, finalSource_, Rules())) {
            rootInSource_ = true;
            rootInSourceAt_ = finalRoot_.substr(finalSource_.size());
            while (!rootInSourceAt_.empty() && rootInSourceAt_.front() == Rules().delimiter) {
                rootInSourceAt_.erase(0, 1);
            }
            if (!rootInSourceAt_.empty()) rootInSourceAt_ = IncludeTrailingBackslash(rootInSourceAt_, Rules());
        } else if (const std::string* source = SourceDirectory(information);
                   source != nullptr && RelativeToSource(*source, rootInSourceAt_)) {
            // A mount of one of the source's directories.
            rootInSource_ = true;
        }
        rootIsSource_ = rootInSource_ && rootInSourceAt_.empty();
    }

    static int ErrorOr(int fallback) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? static_cast<int>(error) : fallback;
    }

    std::string sourceRoot_;
    std::string destRoot_;
    std::string foldedRoot_;
    std::string fullRoot_;
    std::string finalRoot_;
    std::string finalSource_;
    std::string longRoot_;
    // The destination root lies in the source (or is it): below it, the
    // source's directories at rootInSourceAt_ (relative to the source root,
    // folded) and below are the destination's own.
    bool rootInSource_ = false;
    std::string rootInSourceAt_;
    bool rootIsSource_ = false;
    // From the root down to the directory the pass writes into.
    std::vector<Held> held_;
    // The directories the run made, folded.
    std::set<std::string> made_;
    // The last directory refused, folded, and its code.
    std::string refused_;
    int refusedCode_ = 0;
};

Destination g_destination;

}  // namespace

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
    g_destination.SetRoots(sourceRoot, destRoot);
}

bool MakeDirectory(const std::string& path) {
    const int refusal = g_destination.Enter(ExtractFilePath(path, Rules()));
    if (refusal != 0) {
        SetLastError(refusal == Destination::kMissing ? ERROR_PATH_NOT_FOUND : static_cast<DWORD>(refusal));
        return false;
    }
    // Nothing is made in the source.
    if (g_destination.RootIsSource()) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    if (!NameKept(path) || !CreateDirectoryA(path.c_str(), nullptr)) return false;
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

}  // namespace

// The step in nanoseconds in which the file system at dir keeps last write
// times: 2 s on FAT, 10 ms on exFAT, the system's unit of 100 ns elsewhere
// (and where the system cannot tell). The last volume asked about is kept.
// The file system's name is asked through a handle: asked by its root's
// name, an emulator reads the device for the label and complains on
// standard error where it may not.
class TimeSteps {
public:
    std::int64_t Of(const std::string& dir) {
        char volume[MAX_PATH + 1];
        if (!GetVolumePathNameA(dir.c_str(), volume, sizeof volume)) return kUnit;
        if (volume != volume_) {
            volume_ = volume;
            step_ = kUnit;
            const OwnedHandle root(OpenForQuery(volume));
            wchar_t system[MAX_PATH + 1];
            if (root.Valid() &&
                GetVolumeInformationByHandleW(root.Get(), nullptr, 0, nullptr, nullptr, nullptr, system, MAX_PATH + 1)) {
                const std::wstring name = system;
                if (name.compare(0, 3, L"FAT") == 0) step_ = 2'000'000'000;
                if (name == L"exFAT") step_ = 10'000'000;
            }
        }
        return step_;
    }

private:
    std::string volume_;
    static constexpr std::int64_t kUnit = 100;
    std::int64_t step_ = kUnit;
};

// The entries of one directory at a time, from one listing: size, time and
// attributes of every file for the price of one call, where asking per file
// would cost a call each. The directory in hand is kept until another is
// asked for; once the run has copied a file (time has passed, and what was
// listed may have changed) it is no longer fresh.
class ListedDirectory {
public:
    struct Entry {
        DWORD attributes;
        std::uint64_t size;
        std::uint64_t time;  // last write, in 100 ns steps
    };

    // The same facts of the file at path alone; false where the system has none.
    static bool Describe(const std::string& path, Entry& entry) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
        entry = Entry{data.dwFileAttributes, (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
                      (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime};
        return true;
    }

    // The entry for the file at path, or null when the listing has none:
    // the name itself where it is listed, else the one name that folds
    // alike, which the system opens for it; where several fold alike (a
    // case-sensitive directory), the system's choice is not known.
    const Entry* Find(const std::string& path) {
        const std::string dir = ExtractFilePath(path, Rules());
        if (dir != dir_) Read(dir);
        const std::string name = path.substr(dir.size());
        const auto found = entries_.find(Folded(name));
        if (found == entries_.end()) return nullptr;
        for (const Listed& listed : found->second) {
            if (listed.name == name) return &listed.entry;
        }
        return found->second.size() == 1 ? &found->second.front().entry : nullptr;
    }
    bool Fresh() const { return fresh_; }
    void Outdate() { fresh_ = false; }

    // The time step of the directory last found in, asked of the system the
    // first time it is needed there.
    std::int64_t Step() {
        if (step_ == 0) step_ = steps_.Of(dir_);
        return step_;
    }

private:
    // Listed through the wide functions, as the scan lists: the ANSI
    // listing maps a name to a look-alike, which may be another file's.
    void Read(const std::string& dir) {
        dir_ = dir;
        entries_.clear();
        step_ = 0;
        fresh_ = true;
        const std::string pattern = dir + "*";
        std::wstring widePattern(pattern.size() + 1, L'\0');
        if (MultiByteToWideChar(CP_ACP, 0, pattern.c_str(), -1, widePattern.data(),
                                static_cast<int>(widePattern.size())) == 0) {
            return;
        }
        WIN32_FIND_DATAW data{};
        const HANDLE find = FindFirstFileW(widePattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return;
        do {
            const Entry entry{data.dwFileAttributes, (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
                              (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                  data.ftLastWriteTime.dwLowDateTime};
            std::string name = AnsiName(data.cFileName);
            entries_[Folded(name)].push_back(Listed{std::move(name), entry});
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }

    struct Listed {
        std::string name;
        Entry entry;
    };

    std::string dir_ = std::string(1, '\0');  // no directory yet
    // By folded name, every name that folds alike.
    std::map<std::string, std::vector<Listed>> entries_;
    TimeSteps steps_;
    std::int64_t step_ = 0;  // not asked yet
    bool fresh_ = false;
};

struct FileCopier::State {
    // What this run has written, by folded name below the destination root:
    // two source names that differ only in letter case (from a case-sensitive
    // folder or share), or a name and another's short alias, lead to one
    // destination, and the later one must not replace the earlier.
    KeySet written;
    std::uint32_t temporaries = 0;
    // For the update switch: the source and destination directories in hand.
    ListedDirectory sources;
    ListedDirectory targets;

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
        if (CopyWhole(source, temporary)) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        if (!NameTaken(error)) RemoveOwnCopy(temporary);
        SetLastError(error);
        return false;
    }
    if (!MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        RemoveOwnCopy(temporary);
        return false;
    }
    written.Insert(g_destination.WrittenKey(target));
    if (hasLongName) written.Insert(longKey);
    return true;
}

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() = default;

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    state_->sources.Outdate();
    state_->targets.Outdate();
    const std::uint64_t key = g_destination.WrittenKey(target);
    if (state_->written.Contains(key)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    // Written only while its directory is held, from the root down.
    const int refusal = g_destination.Enter(ExtractFilePath(target, Rules()));
    if (refusal != 0) {
        SetLastError(refusal == Destination::kMissing ? MissingDirectoryCode(source) : static_cast<DWORD>(refusal));
        return false;
    }
    // Refused as the system refuses a file copied onto itself.
    if (g_destination.RootIsSource()) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    if (!NameKept(target)) return false;
    // A new name costs one call; only a taken name goes the longer way.
    if (CopyWhole(source, target)) {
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

namespace {

// Whether standing may hold what a copy of from gives, time aside: both
// plain files (no directory, no link) of one size.
bool Alike(const ListedDirectory::Entry* from, const ListedDirectory::Entry* standing) {
    constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return from != nullptr && standing != nullptr && (from->attributes & kNotPlain) == 0 &&
           (standing->attributes & kNotPlain) == 0 && from->size == standing->size;
}

}  // namespace

// Both sides from their directories' listings; the destination's directory
// is held and checked first, as for a copy, and a file this run wrote or a
// destination that is the source is left to the copy to refuse. A file that
// listings older than the run's last copy find current is asked about again
// by itself (the directory is not listed again for each file, which would
// cost a run copying a large directory anew the square of its size).
bool FileCopier::UpToDate(const std::string& source, const std::string& target) {
    const std::uint64_t key = g_destination.WrittenKey(target);
    if (state_->written.Contains(key)) return false;
    if (g_destination.Enter(ExtractFilePath(target, Rules())) != 0 || g_destination.RootIsSource()) return false;
    const ListedDirectory::Entry* standing = state_->targets.Find(target);
    const ListedDirectory::Entry* from = standing != nullptr ? state_->sources.Find(source) : nullptr;
    if (!Alike(from, standing)) return false;
    ListedDirectory::Entry sourceNow{};
    ListedDirectory::Entry targetNow{};
    if (!state_->sources.Fresh() || !state_->targets.Fresh()) {
        if (!ListedDirectory::Describe(target, targetNow) || !ListedDirectory::Describe(source, sourceNow)) {
            return false;
        }
        from = &sourceNow;
        standing = &targetNow;
        if (!Alike(from, standing)) return false;
    }
    // The same time is the same at any resolution: the file systems' steps
    // (a few calls each) are asked only for times that differ.
    if (from->time != standing->time && !SameTime(FromWindowsTicks(from->time), FromWindowsTicks(standing->time),
                                                  state_->sources.Step(), state_->targets.Step())) {
        return false;
    }
    // The run answers for it now, as for a file it wrote: no later entry
    // (another spelling of its name) may replace it.
    state_->written.Insert(key);
    return true;
}

// Copies stay one after another here: the system's copy is one call, and
// under an emulator a single server does the work anyway.
void FileCopier::Plan(std::size_t, PairFn) {}

void FileCopier::Reached(std::size_t) {}

void FileCopier::EndPlan(const FailedFn&) {}

// Nothing a copy keeps here is reported apart from its file.
bool FileCopier::TakeRunFailure(std::string&) { return false; }

}  // namespace platform::os
