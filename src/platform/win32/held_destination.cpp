// The held chain of destination directories (Win32).
//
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
#include "platform/win32/held_destination.h"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/win32/handles.h"
#include "platform/win32/new_names.h"
#include "platform/win32/source_directories.h"

namespace platform::os::held {
namespace {

class Destination {
public:
    static constexpr int kRefused = ERROR_CANT_RESOLVE_FILENAME;

    void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
        *this = Destination();
        ForgetSourceDirectories();
        sourceRoot_ = sourceRoot;
        destRoot_ = destRoot;
        foldedRoot_ = Folded(destRoot);
    }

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
            const bool plain =
                attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (made_.count(Folded(path)) == 0 || !plain)
                return error != ERROR_SUCCESS ? static_cast<int>(error) : kRefused;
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
int Enter(const std::string& dir) { return g_destination.Enter(dir); }
void Made(const std::string& dir) { g_destination.Made(dir); }
bool RootIsSource() { return g_destination.RootIsSource(); }
std::uint64_t WrittenKey(const std::string& path) { return g_destination.WrittenKey(path); }
std::uint64_t WrittenKeyOfLongName(const std::string& longName) { return g_destination.WrittenKeyOfLongName(longName); }

}  // namespace platform::os::held
