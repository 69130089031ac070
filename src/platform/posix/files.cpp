// Files on POSIX: the directory test and creation, and the file copier.
// Below the two roots every path is resolved from the roots' descriptors
// without following a link (beneath.h): nothing is ever written through a
// link in the destination, and the source is read only where it lies. Every
// helper returns the error it met (0 for none); the copier sets errno once,
// for the report.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/posix/beneath.h"
#include "platform/posix/command_line.h"
#include "platform/posix/copy_ahead.h"
#include "platform/posix/copy_bytes.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/letter_case.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/made_directories.h"
#include "platform/posix/own_name.h"
#include "platform/posix/progress.h"
#include "platform/posix/source_directories.h"
#include "platform/posix/temporary_name.h"
#include "platform/posix/up_to_date.h"

namespace platform::os {

using posix::AheadResult;
using posix::AheadTools;
using posix::CopyAhead;
using posix::DestinationTree;
using posix::ErrnoKeeper;
using posix::FileDescriptor;
using posix::OwnNameFile;
using posix::Places;
using posix::SourceTree;
using posix::TemporaryName;

namespace {

mode_t CurrentMask() {
    const mode_t current = umask(0);
    umask(current);
    return current;
}

// The error of a call that said whether it worked.
int ErrorOf(bool worked) { return worked ? 0 : errno; }

// A directory text with its trailing delimiter, as the roots are written.
std::string WithDelimiter(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + '/';
}

// The directory above directory (both end with the delimiter).
std::string ParentOf(const std::string& directory) {
    return ExtractFilePath(directory.substr(0, directory.size() - 1), Rules());
}

// Opens a directory of one of the trees for its status or a change: the
// root as given, anything below it without following links.
FileDescriptor OpenInTree(posix::Root& root, const std::string& directory, int flags) {
    std::string_view relative;
    if (!root.Below(directory, relative)) return FileDescriptor(open(directory.c_str(), flags | O_CLOEXEC));
    const int top = root.Descriptor();
    relative.remove_suffix(1);
    return FileDescriptor(top < 0 ? -1 : posix::OpenBeneath(top, relative, flags));
}

// The destination side of the run: the pass's own places, and the
// directories the run made, which the workers add to as well. Each is made
// with its source directory's permission bits where those let the owner
// write and enter it (so that a run killed part-way leaves them as a whole
// run would), private (0700) otherwise; at the end each gets its source
// directory's mode and times.
struct Destination {
    Places places{DestinationTree()};  // the pass's only
    std::size_t passEntry = 0;          // the entry the pass is at; the pass's only
    const mode_t mask = CurrentMask();
    // Stops the workers and undoes what they did past the pass; false when
    // none run. Set and called by the pass only.
    std::function<bool()> endWorkers;
    std::mutex mutex;                   // guards made
    posix::MadeDirectories made;

    void Add(const std::string& directory, std::size_t entry, bool ahead) {
        const std::lock_guard<std::mutex> lock(mutex);
        made.Add(directory, entry, ahead);
    }
    void Touch(const std::string& source, const std::string& target, std::size_t entry) {
        const std::lock_guard<std::mutex> lock(mutex);
        made.Touch(source, target, entry);
    }
    // Removes the directories made ahead that no entry up to position
    // needed, deepest first; with the workers stopped.
    void TakeBack(std::size_t position);
    // Gives each made directory its source's mode and times, deepest first.
    void Finish();
    // The bits a directory made for target gets as it is made.
    mode_t ModeToMake(const std::string& target) const;
};

Destination& TheDestination() {
    static Destination destination;
    return destination;
}

void Destination::TakeBack(std::size_t position) {
    const std::lock_guard<std::mutex> lock(mutex);
    Places parents(DestinationTree());
    for (const std::string& directory : made.AheadOf(position)) {
        std::string name;
        const int parent = parents.DirectoryOf(directory.substr(0, directory.size() - 1), name);
        // One that holds something it did not make stays.
        if (parent >= 0 && unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) made.Drop(directory);
    }
    places.Forget();
}

mode_t Destination::ModeToMake(const std::string& target) const {
    const std::string source = made.SourceOf(target);
    // A level above the source's stands for nothing: open as the umask allows.
    if (source.empty()) return 0777;
    struct stat status {};
    const FileDescriptor from = OpenInTree(SourceTree(), source, O_PATH | O_DIRECTORY);
    if (!from.valid() || fstat(from.get(), &status) != 0) return 0700;
    const mode_t bits = status.st_mode & 0777;
    // Narrower ones would lock the run out: private until the end.
    return ((bits & ~mask) & 0700) == 0700 ? bits : 0700;
}

void Destination::Finish() {
    std::vector<posix::MadeDirectories::Made> all;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        all = made.TakeAll();
    }
    for (auto entry = all.begin(); entry != all.end(); ++entry) {
        const FileDescriptor target = OpenInTree(DestinationTree(), entry->target, O_RDONLY | O_DIRECTORY);
        if (!target.valid()) continue;
        struct stat source {};
        const FileDescriptor from =
            entry->source.empty() ? FileDescriptor() : OpenInTree(SourceTree(), entry->source, O_PATH | O_DIRECTORY);
        if (from.valid() && fstat(from.get(), &source) == 0) {
            // Only what is left to do: the directory's own entries are in.
            const struct timespec times[2] = {source.st_atim, source.st_mtim};
            futimens(target.get(), times);
            fchmod(target.get(), source.st_mode & 0777 & ~mask);
        } else {
            fchmod(target.get(), 0777 & ~mask);
        }
    }
}

// The names of a path below a root with "." and ".." worked out as written
// (below the roots no link is followed, so that is where they lead), each
// followed by the delimiter; false when ".." climbs above the root.
bool Normalized(std::string_view relative, std::string& normal) {
    std::vector<std::string_view> names;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (name == "..") {
            if (names.empty()) return false;
            names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
    }
    normal.clear();
    for (const std::string_view name : names) normal.append(name).append("/");
    return true;
}

// Where the source root lies inside the destination tree by letter case
// folded, on a destination that folds it: the path below the destination
// root, folded and ending with the delimiter ("" for the root itself), once
// both roots stand. There device and inode numbers need not tell (a FUSE
// file system numbers each spelling apart), so the roots' real paths are
// compared folded.
struct SourceInside {
    std::mutex mutex;
    std::atomic<bool> known{false};
    bool inside = false;
    std::string below;
};

SourceInside& TheSourceInside() {
    static SourceInside inside;
    return inside;
}

bool LearnWhereTheSourceIs(SourceInside& source) {
    const std::lock_guard<std::mutex> lock(source.mutex);
    if (source.known) return true;
    char* sourcePath = realpath(SourceTree().Text().c_str(), nullptr);
    char* destinationPath = realpath(DestinationTree().Text().c_str(), nullptr);
    struct stat from {};
    struct stat to {};
    if (sourcePath != nullptr && destinationPath != nullptr && stat(sourcePath, &from) == 0 &&
        stat(destinationPath, &to) == 0) {
        const std::string folded = posix::FoldedName(std::string(sourcePath) + "/");
        const std::string root = std::string(destinationPath) == "/" ? "/" : std::string(destinationPath) + "/";
        const std::string foldedRoot = posix::FoldedName(root);
        source.inside = false;
        // One file system, and the source at or below the destination root
        // when letter case is folded: only a destination that folds makes
        // that the same place. It is asked without a name written into a
        // root that may be the source itself.
        if (from.st_dev == to.st_dev && folded.compare(0, foldedRoot.size(), foldedRoot) == 0) {
            const FileDescriptor dir(open(destinationPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            source.inside = !dir.valid() || posix::MayFoldLetterCase(dir.get());
            if (source.inside) source.below = folded.substr(foldedRoot.size());
        }
        source.known = true;
    }
    std::free(sourcePath);
    std::free(destinationPath);
    return source.known;  // not yet while a root is missing
}

// Whether the destination directory at directory (at or below the
// destination root), whose identity is device and inode, is one of the
// source's: writing there would change the source. Told by identity; and
// where the destination folds letter case, by the folded path too.
bool InSource(std::string_view directory, dev_t device, ino_t inode) {
    if (posix::TheSourceDirectories().Contains(device, inode)) return true;
    SourceInside& source = TheSourceInside();
    if (!source.known && !LearnWhereTheSourceIs(source)) return false;
    if (!source.inside) return false;
    std::string_view relative;
    std::string normal;
    const std::string text = WithDelimiter(std::string(directory));
    if (text != DestinationTree().Text() && !DestinationTree().Below(text, relative)) return false;
    if (!Normalized(relative, normal)) return false;
    return posix::FoldedName(normal).compare(0, source.below.size(), source.below) == 0;
}

// The same for the directory places holds open at directory.
bool InSource(std::string_view directory, Places& places) {
    dev_t device = 0;
    ino_t inode = 0;
    // One whose identity cannot be had is told by its path alone.
    if (!places.Identity(device, inode)) {
        device = 0;
        inode = 0;
    }
    return InSource(directory, device, inode);
}

// Failures that copies or directories held ahead can cause: space, or
// descriptors.
bool OutOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE; }

// Why the path, taken as given (links followed), is no directory: 0 where
// it is one after all.
int WhyNoDirectoryAt(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return errno;
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

// Makes directory (at or below the destination root; the level above it
// stands) for entry: 0 when it was made or a directory stands there (made
// meanwhile by a worker), else the system's reason. Nothing is made in a
// directory of the source (EEXIST, as for a file copied onto itself).
int MakeLevel(const std::string& directory, std::size_t entry, bool ahead, Places& places) {
    Destination& destination = TheDestination();
    const mode_t mode = destination.ModeToMake(directory);
    if (directory == DestinationTree().Text()) {
        if (mkdir(directory.c_str(), mode) != 0) return errno == EEXIST ? WhyNoDirectoryAt(directory) : errno;
    } else {
        std::string name;
        const int parent = places.DirectoryOf(directory.substr(0, directory.size() - 1), name);
        if (parent < 0) return errno;
        if (name == "." || name == ".." || InSource(ParentOf(directory), places)) return EEXIST;
        if (mkdirat(parent, name.c_str(), mode) != 0) {
            const int error = errno;
            // What stands there is checked as it is opened: a link or a
            // file gives its own reason.
            if (error != EEXIST) return error;
            return places.Directory(directory) >= 0 ? 0 : errno;
        }
    }
    destination.Add(directory, entry, ahead);
    return 0;
}

// Makes directory and every missing level above it, down to the
// destination root, for entry; the root itself only for the pass (the
// workers start once it stands). 0 or the system's reason.
int MakeMissing(const std::string& directory, std::size_t entry, bool ahead, Places& places) {
    const std::string& root = DestinationTree().Text();
    std::vector<std::string> missing;
    for (std::string level = directory; places.Directory(level) < 0; level = ParentOf(level)) {
        if (errno != ENOENT || level.size() < root.size() || (ahead && level.size() == root.size())) return errno;
        missing.push_back(level);
        if (level.size() == root.size()) break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (const int error = MakeLevel(*level, entry, ahead, places)) return error;
    }
    return 0;
}

}  // namespace

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
    SourceTree().Set(sourceRoot);
    DestinationTree().Set(destRoot);
    Destination& destination = TheDestination();
    destination.places.Forget();
    destination.made.SetRoots(sourceRoot, destRoot);
    posix::TheSourceDirectories().SetRoots(sourceRoot, destRoot);
    TheSourceInside().known = false;
    posix::ForgetListedSource();
}

bool DirectoryExists(const std::string& path) {
    const std::string directory = WithDelimiter(path);
    std::string_view relative;
    // The source root and what lies above the destination root are taken as
    // given; below the destination root a link is no directory.
    if (directory != SourceTree().Text() && DestinationTree().Below(directory, relative)) {
        return TheDestination().places.Directory(directory) >= 0;
    }
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool MakeDirectory(const std::string& path) {
    Destination& destination = TheDestination();
    const std::string directory = WithDelimiter(path);
    std::string_view relative;
    if (!DestinationTree().Below(directory, relative) && directory != DestinationTree().Text()) {
        // Above the root: plain directories, standing for no source one.
        errno = mkdir(path.c_str(), 0777) == 0 ? 0 : errno == EEXIST ? WhyNoDirectoryAt(path) : errno;
        return errno == 0;
    }
    int error = MakeLevel(directory, destination.passEntry, false, destination.places);
    if (OutOfRoom(error) && destination.endWorkers && destination.endWorkers()) {
        // What the workers did ahead holds the room this directory needs:
        // undone, the pass goes on alone, as for a file. Levels above it
        // that they made may have gone with it.
        error = MakeMissing(directory, destination.passEntry, false, destination.places);
    }
    errno = error;
    return error == 0;
}

void DirectoryStandsFor(const std::string& sourceDir, const std::string& target) {
    const ErrnoKeeper keeper;
    Destination& destination = TheDestination();
    destination.Touch(sourceDir, target, destination.passEntry);
}

namespace {

int RegularOrWhyNot(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return 0;
    return S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP;
}

std::uint64_t IdentityOf(const struct stat& status) {
    return KeyOfPair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

// The largest new file created and written under its own name. Small files
// gain by one create where a file without a name and its link take two;
// over a megabyte the copy dwarfs that saving (measured: microseconds a
// file against 0.4 ms a megabyte), and a nameless file keeps a kill from
// leaving a large partial file under a real name.
constexpr off_t kOwnNameAtMost = off_t{1} << 20;

// How new files up to that size are made where their name is free. A
// benchmark build (ZARN_BENCH_WAYS) takes the way from ZARNCOPY_BENCH_WAY,
// so that they can be measured side by side; any other build creates them
// under their own name.
enum class NewFileWay { OwnName, TemporaryName, Nameless };

NewFileWay ChosenWay() {
#ifdef ZARN_BENCH_WAYS
    const char* way = std::getenv("ZARNCOPY_BENCH_WAY");
    const std::string chosen = way != nullptr ? way : "";
    if (chosen == "nameless") return NewFileWay::Nameless;
    if (chosen == "temporary") return NewFileWay::TemporaryName;
#endif
    return NewFileWay::OwnName;
}

// What every copy of the run needs to know of the process; read only, so
// that the workers may share it.
struct Creator {
    const uid_t user = geteuid();
    const gid_t group = getegid();
    const mode_t mask = CurrentMask();
    // A file without a name is named through /proc.
    const bool canNameAnonymous = access("/proc/self/fd", X_OK) == 0;
    const NewFileWay way = ChosenWay();
    // New files up to this size are created under their own name (see
    // kOwnNameAtMost); larger ones are copied without a name and linked.
    const off_t ownNameAtMost = way == NewFileWay::Nameless ? -1 : kOwnNameAtMost;

    // The mode a copy of a file with status gets: set-id bits only for the
    // owner's own files.
    mode_t CopyMode(const struct stat& status) const {
        mode_t mode = status.st_mode & 07777;
        if (status.st_uid != user) mode &= static_cast<mode_t>(~S_ISUID);
        if (status.st_gid != group) mode &= static_cast<mode_t>(~S_ISGID);
        return mode;
    }
};

// Gives a finished file without a name a name. Linking the descriptor itself
// is quickest but takes a privilege; the first refusal settles it.
class Namer {
public:
    int Link(int fd, int dir, const char* name) {
        if (byDescriptor_.load(std::memory_order_relaxed)) {
            if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
            if (errno != ENOENT && errno != EPERM) return errno;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) != 0) return errno;
        byDescriptor_.store(false, std::memory_order_relaxed);
        return 0;
    }

private:
    std::atomic<bool> byDescriptor_{true};
};

int OpenSource(int dir, const std::string& name) {
    // Only a name that was a regular file is opened, and even what was put
    // in its place since never blocks (a FIFO) nor is followed (a link).
    return openat(dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the open file fd is the root of a mount: a file mounted over a
// listed name, whose number no listing shows and which no rename can bring.
bool MountRoot(int fd) {
    struct statx status {};
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) == 0 &&
           (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Opens the source file path, name in dir, which was a regular file with
// status byName, and judges what was opened by its own status (opened): a
// regular file, the one the scan listed under that name (or, where the
// listing's numbers tell nothing, the one the name gave), or a copy this
// run wrote there (a destination inside the source), where written holds
// the run's copies. Another process may have swapped anything in
// meanwhile; what is copied is only ever what was checked, and its size,
// mode and times are its own. 0, or why not.
int OpenChecked(int dir, const std::string& name, const std::string& path, const struct stat& byName,
                const KeySet* written, FileDescriptor& in, struct stat& opened) {
    in = FileDescriptor(OpenSource(dir, name));
    // A link (ELOOP), a socket or a device without a driver put in its place.
    if (!in.valid()) return errno == ELOOP || errno == ENXIO || errno == ENODEV ? ENOTSUP : errno;
    if (fstat(in.get(), &opened) != 0) return errno;
    if (!S_ISREG(opened.st_mode)) return ENOTSUP;
    const bool asNamed = opened.st_dev == byName.st_dev && opened.st_ino == byName.st_ino;
    switch (posix::ListedAs(path, opened)) {
        case posix::Listed::Same: return 0;
        case posix::Listed::Unknown: return asNamed ? 0 : ENOTSUP;
        case posix::Listed::Other: break;
    }
    const bool ownCopy = written != nullptr && written->Contains(IdentityOf(opened));
    return asNamed && (ownCopy || MountRoot(in.get())) ? 0 : ENOTSUP;
}

// A new file without a name in dir, or -1 where the file system cannot make
// one (errno then tells whether that is all).
int CreateAnonymous(int dir, mode_t mode) { return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }

// Fills out, a new file made with the bits created (the plain bits of the
// copy's mode, or none for one made under its own name), with the contents,
// mode and times of in; made receives the copy's identity where it holds
// none yet (a file made under its own name has it from its creation).
int FillCopy(int in, int out, const struct stat& status, const Creator& creator, std::vector<char>& buffer,
             mode_t created, struct stat& made) {
    if (!posix::CopyBytes(in, out, status, buffer)) return errno;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(out, times) != 0) return errno;
    // The creation mask, special bits or a file made without bits need one
    // more call to set the mode exactly; after the last write, which takes
    // the set-user-ID and set-group-ID bits away from anyone without the
    // privilege to keep them. Last of all, so that a file under its own name
    // with any bits is complete.
    const mode_t mode = creator.CopyMode(status);
    if ((created & ~creator.mask) != mode && fchmod(out, mode) != 0) return errno;
    return made.st_ino != 0 ? 0 : ErrorOf(fstat(out, &made) == 0);
}

// The benchmark's temporary-name way: the copy of in is written under a
// temporary name and renamed to name only where that is free (EEXIST where
// it is taken, the temporary file gone); before the rename, announce is
// told its identity.
int CopyUnderTemporaryName(int in, int dir, const std::string& name, const struct stat& status,
                           const Creator& creator, std::vector<char>& buffer, struct stat& made,
                           const std::function<void(const struct stat&)>& announce) {
    FileDescriptor out;
    TemporaryName temporary = TemporaryName::Make(dir, [&](const char* free) {
        out = FileDescriptor(openat(dir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
        return out.valid() ? 0 : errno;
    });
    if (temporary.empty()) return errno;
    if (const int error = FillCopy(in, out.get(), status, creator, buffer, 0, made)) return error;
    if (!out.Close()) return errno;
    announce(made);
    if (temporary.KeepAsNew(name)) return 0;
    const int error = errno;
    // Copied again for a rename over the name: from the start.
    if (error == EEXIST && lseek(in, 0, SEEK_SET) != 0) return errno;
    return error;
}

// A taken name that a worker linked for a later entry: the pass undoes what
// lies ahead and goes on alone. Never a system's code.
constexpr int kSurprise = -1;

// A worker's whole entry: the missing directories, and the copy under its
// name where that is free: created there, or (a large file) copied without a
// name and linked. Anything else is left to the pass.
void CopyEntryAhead(const Creator& creator, Namer& namer, std::size_t entry, const std::string& source,
                    const std::string& target, AheadTools& tools, const CopyAhead::Linking& linking,
                    AheadResult& result) {
    std::string sourceName;
    struct stat byName {};
    const int sourceDir = tools.sources.DirectoryOf(source, sourceName);
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(byName.st_mode)) {
        return;
    }
    std::string targetName;
    int targetDir = tools.targets.DirectoryOf(target, targetName);
    if (targetDir < 0) {
        const std::string directory = ExtractFilePath(target, Rules());
        if (errno != ENOENT || MakeMissing(directory, entry, true, tools.targets) != 0) return;
        TheDestination().Touch(source, target, entry);
        targetDir = tools.targets.DirectoryOf(target, targetName);
        if (targetDir < 0) return;
    }
    const std::string_view directory = std::string_view(target).substr(0, target.size() - targetName.size());
    // The pass's checks of an up-to-date file against the run's record are
    // left to it; whether its directory is the source's is told here, where
    // that directory is open.
    struct stat standing {};
    if (posix::CommandLine().update && fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
        tools.sameSizeAndTime(byName, sourceDir, standing, targetDir)) {
        if (InSource(directory, tools.targets)) return;
        result.status = byName;
        result.made = standing;
        result.kind = AheadResult::Kind::UpToDate;
        return;
    }
    if (directory != tools.checkedDirectory) {
        // Where letter case folds, naming needs the pass's record of names.
        // Inside the source first: the probe of an unknown file system
        // writes a name where it asks.
        tools.folds = InSource(directory, tools.targets) || posix::FoldsLetterCase(targetDir);
        tools.checkedDirectory.assign(directory);
    }
    if (tools.folds) return;
    FileDescriptor in;
    // The run's own copies are the pass's record: one met here is the pass's.
    if (OpenChecked(sourceDir, sourceName, source, byName, nullptr, in, result.status) != 0) return;
    if (result.status.st_size <= creator.ownNameAtMost && creator.way == NewFileWay::TemporaryName) {
        const int error = CopyUnderTemporaryName(in.get(), targetDir, targetName, result.status, creator,
                                                 tools.buffer, result.made,
                                                 [&](const struct stat& made) { linking.Announce(made); });
        if (error == 0) {
            result.kind = AheadResult::Kind::Linked;
            return;
        }
        linking.Withdraw();
        if (error != EEXIST) return;
    } else if (result.status.st_size <= creator.ownNameAtMost) {
        OwnNameFile created;
        linking.Creating();
        const int error = created.Create(targetDir, targetName);
        if (error == 0) {
            linking.Announce(created.Made());
            result.made = created.Made();
            if (FillCopy(in.get(), created.get(), result.status, creator, tools.buffer, 0, result.made) == 0 &&
                created.Keep() == 0) {
                result.kind = AheadResult::Kind::Linked;
                return;
            }
            created.Remove();  // gone before the pass may take the name for another file
        }
        linking.Withdraw();
        // A taken name is copied without a name, for the pass to rename over it.
        if (error != EEXIST) return;
    }
    const mode_t bits = creator.CopyMode(result.status) & 0777;
    result.made = {};
    FileDescriptor out(CreateAnonymous(targetDir, bits));
    if (!out.valid() || FillCopy(in.get(), out.get(), result.status, creator, tools.buffer, bits, result.made) != 0) {
        return;
    }
    linking.Announce(result.made);
    const int error = namer.Link(out.get(), targetDir, targetName.c_str());
    if (error == 0) {
        result.kind = AheadResult::Kind::Linked;
        return;
    }
    linking.Withdraw();
    if (error == EEXIST) {
        result.file = std::move(out);
        result.kind = AheadResult::Kind::Prepared;
    }
}

}  // namespace

struct FileCopier::State {
    const Creator creator{};
    const unsigned jobs = posix::JobCount();
    Namer namer;
    std::vector<char> buffer = std::vector<char>(1 << 17);
    Places sources{SourceTree()};
    Places& targets = TheDestination().places;
    // What this run has written: by identity, and where the destination
    // folds letter case also by folded name in its directory, since the
    // numbers need not tell there. A later entry must not replace an
    // earlier one, whatever leads two paths to one file.
    KeySet written;
    // Whether the directory written to last folds letter case, by identity.
    bool foldsKnown = false;
    bool folds = false;
    dev_t foldsDevice = 0;
    ino_t foldsInode = 0;
    // The pass's plan, where it is, and the workers ahead of it.
    std::size_t planned = 0;
    PairFn pairAt;
    std::size_t reached = 0;
    bool aheadStarted = false;
    std::unique_ptr<CopyAhead> ahead;
    posix::SameSizeAndTime sameSizeAndTime;
    // What the workers made of the entry the pass is at, once UpToDate has
    // taken it and left it to Copy.
    std::optional<AheadResult> taken;

    bool FoldedKey(int dir, const std::string& target, std::uint64_t& key);
    void Remember(const struct stat& made, int dir, const std::string& target);
    int MayReplace(int dir, const std::string& name, const std::string& target, const struct stat& source);
    int NameAnonymous(int fd, int dir, const std::string& name, const std::string& target, const struct stat& source);
    int CopyRegularFile(int sourceDir, const std::string& sourceName, const std::string& source, int targetDir,
                        const std::string& targetName, const std::string& target, const struct stat& byName);
    int CopyLink(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName,
                 const std::string& target, const struct stat& status);
    int CopyInTurn(const std::string& source, const std::string& target, bool failIfExists);
    int TakeAhead(AheadResult& result, const std::string& target);
    int Copy(const std::string& source, const std::string& target, bool failIfExists);
    bool UpToDate(const std::string& source, const std::string& target);
    void StartAhead();
    void EndAhead();
};

// The key of target, whose directory dir the copier holds open, where its
// file system folds letter case: the whole path folded, as the numbers of
// such a file system may differ by the spelling of any of its directories.
// False where names are what they say.
bool FileCopier::State::FoldedKey(int dir, const std::string& target, std::uint64_t& key) {
    dev_t device = 0;
    ino_t inode = 0;
    if (!targets.Identity(device, inode)) return false;
    if (!foldsKnown || device != foldsDevice || inode != foldsInode) {
        folds = posix::FoldsLetterCase(dir);
        foldsKnown = true;
        foldsDevice = device;
        foldsInode = inode;
    }
    if (!folds) return false;
    key = KeyOfBytes(posix::FoldedName(target));
    return true;
}

void FileCopier::State::Remember(const struct stat& made, int dir, const std::string& target) {
    written.Insert(IdentityOf(made));
    std::uint64_t key = 0;
    if (dir >= 0 && FoldedKey(dir, target, key)) written.Insert(key);
}

// Whether what stands at name in dir (the name is taken) may be replaced by
// a copy of source: 0, or why not.
int FileCopier::State::MayReplace(int dir, const std::string& name, const std::string& target,
                                  const struct stat& source) {
    struct stat standing {};
    if (fstatat(dir, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (ahead && ahead->LinkedAhead(standing)) return kSurprise;
    std::uint64_t key = 0;
    const bool itself = standing.st_dev == source.st_dev && standing.st_ino == source.st_ino;
    if (itself || written.Contains(IdentityOf(standing)) || (FoldedKey(dir, target, key) && written.Contains(key))) {
        return EEXIST;
    }
    if (S_ISDIR(standing.st_mode)) return EISDIR;
    // A file of the caller's own without any permission bits is what a
    // killed run leaves of the file it had in hand: replaced.
    if (S_ISREG(standing.st_mode) && (standing.st_mode & 07777) == 0 && standing.st_uid == creator.user) return 0;
    // A file the caller may not write is left alone, as on other systems.
    return S_ISREG(standing.st_mode) ? ErrorOf(faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0) : 0;
}

// Gives the finished file without a name its name: linked in directly when
// the name is free, else linked under a temporary name and renamed over
// what stands there, if that may be replaced.
int FileCopier::State::NameAnonymous(int fd, int dir, const std::string& name, const std::string& target,
                                     const struct stat& source) {
    const int error = namer.Link(fd, dir, name.c_str());
    if (error != EEXIST) return error;
    if (const int refused = MayReplace(dir, name, target, source)) return refused;
    TemporaryName temporary = TemporaryName::Make(dir, [&](const char* free) { return namer.Link(fd, dir, free); });
    return ErrorOf(!temporary.empty() && temporary.KeepAs(name));
}

// Copies a file whose name is free under that name, removed again on any
// failure; one whose name is taken, or a large one, into a new file beside
// the target that gets the target's name only when it is complete, so that
// a failed copy never leaves a partial or damaged target behind: a file
// without a name where the file system offers one, a temporary file renamed
// over the target otherwise. The source, a regular file by its name
// (byName), is copied only as the file it opens to (OpenChecked).
int FileCopier::State::CopyRegularFile(int sourceDir, const std::string& sourceName, const std::string& source,
                                       int targetDir, const std::string& targetName, const std::string& target,
                                       const struct stat& byName) {
    if (const int notRegular = RegularOrWhyNot(byName)) return notRegular;
    FileDescriptor in;
    struct stat status {};
    if (const int refused = OpenChecked(sourceDir, sourceName, source, byName, &written, in, status)) return refused;

    if (status.st_size <= creator.ownNameAtMost && creator.way == NewFileWay::TemporaryName) {
        struct stat made {};
        const int error = CopyUnderTemporaryName(in.get(), targetDir, targetName, status, creator, buffer, made,
                                                 [](const struct stat&) {});
        if (error == 0) {
            Remember(made, targetDir, target);
            return 0;
        }
        if (error != EEXIST) return error;
    } else if (status.st_size <= creator.ownNameAtMost) {
        OwnNameFile created;
        const int error = created.Create(targetDir, targetName);
        if (error == 0) {
            struct stat made = created.Made();
            if (const int failed = FillCopy(in.get(), created.get(), status, creator, buffer, 0, made)) return failed;
            if (const int failed = created.Keep()) return failed;
            Remember(made, targetDir, target);
            return 0;
        }
        if (error != EEXIST) return error;
    }
    const mode_t plainBits = creator.CopyMode(status) & 0777;
    TemporaryName temporary;
    FileDescriptor out(creator.canNameAnonymous ? CreateAnonymous(targetDir, plainBits) : -1);
    if (!out.valid()) {
        if (creator.canNameAnonymous && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        temporary = TemporaryName::Make(targetDir, [&](const char* free) {
            out = FileDescriptor(openat(targetDir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plainBits));
            return out.valid() ? 0 : errno;
        });
        if (temporary.empty()) return errno;
    }
    struct stat made {};
    if (const int error = FillCopy(in.get(), out.get(), status, creator, buffer, plainBits, made)) return error;
    if (temporary.empty()) {
        if (const int error = NameAnonymous(out.get(), targetDir, targetName, target, status)) return error;
        if (!out.Close()) return errno;
    } else {
        if (!out.Close()) return errno;
        if (const int refused = MayReplace(targetDir, targetName, target, status)) return refused;
        if (!temporary.KeepAs(targetName)) return errno;
    }
    Remember(made, targetDir, target);
    return 0;
}

// A symbolic link is copied as a link with the same target text and time:
// straight under a free name, so that nothing temporary is ever left there,
// else under a temporary name renamed over what stands there.
int FileCopier::State::CopyLink(int sourceDir, const std::string& sourceName, int targetDir,
                                const std::string& targetName, const std::string& target,
                                const struct stat& status) {
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    while (true) {
        const ssize_t length = readlinkat(sourceDir, sourceName.c_str(), text.data(), text.size());
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            break;
        }
        text.resize(text.size() * 2);  // it grew meanwhile
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    struct stat made {};
    const auto finish = [&](const char* name) {
        return ErrorOf(utimensat(targetDir, name, times, AT_SYMLINK_NOFOLLOW) == 0 &&
                       fstatat(targetDir, name, &made, AT_SYMLINK_NOFOLLOW) == 0);
    };
    if (symlinkat(text.c_str(), targetDir, targetName.c_str()) == 0) {
        if (const int error = finish(targetName.c_str())) {
            unlinkat(targetDir, targetName.c_str(), 0);
            return error;
        }
    } else {
        if (errno != EEXIST) return errno;
        if (const int refused = MayReplace(targetDir, targetName, target, status)) return refused;
        TemporaryName temporary = TemporaryName::Make(
            targetDir, [&](const char* free) { return symlinkat(text.c_str(), targetDir, free) == 0 ? 0 : errno; });
        if (temporary.empty()) return errno;
        if (const int error = finish(temporary.c_str())) return error;
        if (!temporary.KeepAs(targetName)) return errno;
    }
    Remember(made, targetDir, target);
    return 0;
}

// The entry done by the pass itself, as without any worker.
int FileCopier::State::CopyInTurn(const std::string& source, const std::string& target, bool failIfExists) {
    // Links below the source are entries of their own, never followed.
    std::string sourceName;
    const int sourceDir = sources.DirectoryOf(source, sourceName);
    struct stat status {};
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    std::string targetName;
    const int targetDir = targets.DirectoryOf(target, targetName);
    if (targetDir < 0) return errno;
    // A destination inside the source is a file of the source: left alone,
    // as a file copied onto itself is.
    if (InSource(std::string_view(target).substr(0, target.size() - targetName.size()), targets)) return EEXIST;
    struct stat standing {};
    if (failIfExists && fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (S_ISLNK(status.st_mode)) return CopyLink(sourceDir, sourceName, targetDir, targetName, target, status);
    return CopyRegularFile(sourceDir, sourceName, source, targetDir, targetName, target, status);
}

// What a worker made of the entry, taken in its turn: a copy linked under its
// name is the run's; one waiting without a name gets it as a copy in turn
// would. A failure here makes the pass copy the entry again, so that its
// report is the one the pass alone would give.
int FileCopier::State::TakeAhead(AheadResult& result, const std::string& target) {
    if (result.kind == AheadResult::Kind::Linked) {
        // Workers link only where letter case does not fold: the copy's
        // identity is all the record needs, and its directory stays shut.
        Remember(result.made, -1, target);
        return 0;
    }
    std::string name;
    const int dir = targets.DirectoryOf(target, name);
    if (dir < 0) return errno;
    if (const int error = NameAnonymous(result.file.get(), dir, name, target, result.status)) return error;
    if (!result.file.Close()) return errno;
    Remember(result.made, dir, target);
    return 0;
}

int FileCopier::State::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    TheDestination().Touch(source, target, reached);
    // The workers start after the first entry, which makes the destination.
    if (!aheadStarted && planned > reached + 1) StartAhead();
    if (ahead && !failIfExists) {
        AheadResult result = taken ? std::move(*taken) : ahead->Take(reached);
        taken.reset();
        if (result.kind != AheadResult::Kind::Left && result.kind != AheadResult::Kind::UpToDate) {
            const int error = TakeAhead(result, target);
            if (error == 0) return 0;
            if (error == kSurprise) EndAhead();
        }
    }
    int error = CopyInTurn(source, target, failIfExists);
    if (ahead && (error == kSurprise || OutOfRoom(error))) {
        // What the workers did ahead holds the name, the space or the
        // descriptors this entry needs: it goes, and the pass goes on alone.
        EndAhead();
        error = CopyInTurn(source, target, failIfExists);
    }
    return error;
}

// One fstatat each side. A listing here gives names and types only, so it
// would come on top of the fstatat rather than replace it: on 20,000 small
// files in directories of 10 to 30, fstatat alone took 120 ms, a listing of
// each directory and then fstatat 170 ms.
bool FileCopier::State::UpToDate(const std::string& source, const std::string& target) {
    // The workers check ahead as they copy ahead, once the destination stands.
    if (!aheadStarted && planned > reached + 1 && DestinationTree().Descriptor() >= 0) StartAhead();
    struct stat status {};
    struct stat standing {};
    std::string targetName;
    // The target's directory, opened only where the pass must ask there
    // itself: a worker's finding comes with the in-source test done.
    int targetDir = -1;
    const auto openTargetDirectory = [&] {
        targetDir = targets.DirectoryOf(target, targetName);
        return targetDir >= 0;
    };
    bool checkedAhead = false;
    taken.reset();
    if (ahead) {
        // Taken once: whatever is left of it is Copy's.
        taken = ahead->Take(reached);
        if (taken->kind == AheadResult::Kind::UpToDate) {
            status = taken->status;
            standing = taken->made;
            checkedAhead = true;
            taken.emplace();
        } else if (taken->kind != AheadResult::Kind::Left) {
            return false;  // a copy made ahead
        }
    }
    if (!checkedAhead) {
        if (!openTargetDirectory() ||
            fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(standing.st_mode)) {
            return false;
        }
        std::string sourceName;
        const int sourceDir = sources.DirectoryOf(source, sourceName);
        if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameSizeAndTime(status, sourceDir, standing, targetDir) ||
            InSource(std::string_view(target).substr(0, target.size() - targetName.size()), targets)) {
            return false;
        }
    }
    // What a copy in turn would refuse or find surprising is left to it:
    // the source itself, a file this run wrote or found up to date (also
    // under another spelling where letter case folds), one a worker linked
    // ahead, the source inside the destination (above). The file system is
    // asked whether it folds only for a name the run has had in other
    // letter case.
    std::uint64_t key = 0;
    const std::uint64_t folded = KeyOfBytes(posix::FoldedName(target));
    if ((standing.st_dev == status.st_dev && standing.st_ino == status.st_ino) ||
        written.Contains(IdentityOf(standing)) ||
        (written.Contains(folded) &&
         (!(targetDir >= 0 || openTargetDirectory()) || FoldedKey(targetDir, target, key))) ||
        (ahead && ahead->LinkedAhead(standing))) {
        return false;
    }
    // The run answers for it now, as for a file it wrote: no later entry
    // may replace it. Its folded name counts only where the file system folds.
    written.Insert(IdentityOf(standing));
    written.Insert(folded);
    return true;
}

void FileCopier::State::StartAhead() {
    aheadStarted = true;
    if (jobs < 2 || !creator.canNameAnonymous) return;
    // Each worker holds about four descriptors; the pass keeps its own and
    // room for the process, and copies held for it without a name take the
    // rest, up to a few dozen.
    unsigned workers = jobs;
    std::size_t held = 64;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const rlim_t room = limit.rlim_cur > 32 ? limit.rlim_cur - 32 : 0;
        workers = static_cast<unsigned>(std::min<rlim_t>(workers, room / 4));
        const rlim_t left = room - rlim_t{workers} * 4;
        held = static_cast<std::size_t>(std::min<rlim_t>(held, left / 2));
    }
    if (workers < 2) return;
    ahead = std::make_unique<CopyAhead>(
        planned, pairAt,
        [this](std::size_t entry, const std::string& source, const std::string& target, AheadTools& tools,
               const CopyAhead::Linking& linking, AheadResult& result) {
            CopyEntryAhead(creator, namer, entry, source, target, tools, linking, result);
        },
        workers, reached + 1, (workers + 2) * CopyAhead::kStretch, held);
    if (!ahead->HasWorkers()) ahead.reset();
}

// Stops the workers and undoes what they did past the pass: the names they
// linked, and the directories no entry up to the pass's position needed.
void FileCopier::State::EndAhead() {
    if (!ahead) return;
    ahead->StopAndUndo();
    ahead.reset();
    TheDestination().TakeBack(reached);
}

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() {
    // A plan that was never ended leaves no way back to this copier.
    TheDestination().endWorkers = nullptr;
}

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    const int error = state_->Copy(source, target, failIfExists);
    errno = error;
    return error == 0;
}

bool FileCopier::UpToDate(const std::string& source, const std::string& target) {
    return state_->UpToDate(source, target);
}

void FileCopier::Plan(std::size_t count, PairFn pairAt) {
    posix::progress::Begin(count, pairAt);
    state_->planned = count;
    state_->pairAt = std::move(pairAt);
    state_->reached = 0;
    TheDestination().endWorkers = [state = state_.get()] {
        if (!state->ahead) return false;
        state->EndAhead();
        return true;
    };
}

void FileCopier::Reached(std::size_t index) {
    state_->reached = index;
    TheDestination().passEntry = index;
    posix::progress::Reached(index);
}

void FileCopier::EndPlan() {
    posix::progress::End();
    state_->EndAhead();
    state_->planned = 0;
    state_->pairAt = nullptr;
    TheDestination().endWorkers = nullptr;
    TheDestination().Finish();
}

}  // namespace platform::os
