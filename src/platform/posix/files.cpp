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
#include <mutex>
#include <vector>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/posix/beneath.h"
#include "platform/posix/command_line.h"
#include "platform/posix/copy_ahead.h"
#include "platform/posix/copy_bytes.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/letter_case.h"
#include "platform/posix/made_directories.h"
#include "platform/posix/progress.h"
#include "platform/posix/temporary_name.h"
#include "platform/posix/up_to_date.h"

namespace platform::os {

using posix::AheadResult;
using posix::AheadTools;
using posix::CopyAhead;
using posix::DestinationTree;
using posix::ErrnoKeeper;
using posix::FileDescriptor;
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
// directories the run made, which the workers add to as well. They stay
// private (0700) while the run writes into them and get their source
// directory's mode and times at the end.
struct Destination {
    Places places{DestinationTree()};  // the pass's only
    std::size_t passEntry = 0;          // the entry the pass is at
    const mode_t mask = CurrentMask();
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

void Destination::Finish() {
    std::vector<posix::MadeDirectories::Made> all;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        all = made.TakeAll();
    }
    for (auto entry = all.rbegin(); entry != all.rend(); ++entry) {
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

// Where the source root lies inside the destination tree (the two roots as
// the system has them, links resolved): the path below the destination root,
// ending with the delimiter ("" for the root itself), once both roots stand.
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
    if (sourcePath != nullptr && destinationPath != nullptr) {
        const std::string from = std::string(sourcePath) + "/";
        const std::string to = std::string(destinationPath) == "/" ? "/" : std::string(destinationPath) + "/";
        source.inside = from.compare(0, to.size(), to) == 0;
        if (source.inside) source.below = from.substr(to.size());
        source.known = true;
    }
    std::free(sourcePath);
    std::free(destinationPath);
    return source.known;  // not yet while a root is missing
}

// Whether directory (at or below the destination root) lies in the source
// tree: writing there would change the source.
bool InSource(std::string_view directory) {
    SourceInside& source = TheSourceInside();
    if (!source.known && !LearnWhereTheSourceIs(source)) return false;
    if (!source.inside) return false;
    std::string_view relative;
    std::string normal;
    const std::string text = WithDelimiter(std::string(directory));
    if (text != DestinationTree().Text() && !DestinationTree().Below(text, relative)) return false;
    if (!Normalized(relative, normal)) return false;
    return normal.compare(0, source.below.size(), source.below) == 0;
}

}  // namespace

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
    SourceTree().Set(sourceRoot);
    DestinationTree().Set(destRoot);
    Destination& destination = TheDestination();
    destination.places.Forget();
    destination.made.SetRoots(sourceRoot, destRoot);
    TheSourceInside().known = false;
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
    const bool below = DestinationTree().Below(directory, relative);
    if (!below && directory != DestinationTree().Text()) return mkdir(path.c_str(), 0777) == 0;
    if (below && InSource(directory)) {
        errno = EEXIST;
        return false;
    }
    int made = -1;
    if (below) {
        std::string name;
        const int parent = destination.places.DirectoryOf(directory.substr(0, directory.size() - 1), name);
        made = parent < 0 ? -1 : mkdirat(parent, name.c_str(), 0700);
    } else {
        made = mkdir(path.c_str(), 0700);
    }
    if (made != 0) return false;
    destination.Add(directory, destination.passEntry, false);
    return true;
}

namespace {

int RegularOrWhyNot(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return 0;
    return S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP;
}

std::uint64_t IdentityOf(const struct stat& status) {
    return KeyOfPair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

// What every copy of the run needs to know of the process; read only, so
// that the workers may share it.
struct Creator {
    const uid_t user = geteuid();
    const gid_t group = getegid();
    const mode_t mask = CurrentMask();
    // A file without a name is named through /proc.
    const bool canNameAnonymous = access("/proc/self/fd", X_OK) == 0;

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
    // Only a regular file is opened: opening a FIFO or a device may block or
    // act, and a link put in its place since is not followed.
    return openat(dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// A new file without a name in dir, or -1 where the file system cannot make
// one (errno then tells whether that is all).
int CreateAnonymous(int dir, mode_t mode) { return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }

// Fills out, a new file made with the plain bits of the copy's mode, with the
// contents, mode and times of in; made receives the copy's identity.
int FillCopy(int in, int out, const struct stat& status, const Creator& creator, std::vector<char>& buffer,
             struct stat& made) {
    const mode_t mode = creator.CopyMode(status);
    // The creation mask or special bits need one more call to set the mode exactly.
    if (((mode & 0777) & ~creator.mask) != mode && fchmod(out, mode) != 0) return errno;
    if (!posix::CopyBytes(in, out, status, buffer)) return errno;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return ErrorOf(futimens(out, times) == 0 && fstat(out, &made) == 0);
}

// Failures that copies held ahead can cause: space, or descriptors.
bool OutOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE; }

// A taken name that a worker linked for a later entry: the pass undoes what
// lies ahead and goes on alone. Never a system's code.
constexpr int kSurprise = -1;

// Makes the missing levels of directory (below the destination root, which
// must stand) for entry, as the pass would. False where it cannot.
bool MakeAhead(const std::string& directory, std::size_t entry, Places& targets) {
    const std::string& root = DestinationTree().Text();
    std::vector<std::string> missing;
    for (std::string level = directory; targets.Directory(level) < 0; level = ParentOf(level)) {
        if (errno != ENOENT || level.size() <= root.size()) return false;
        missing.push_back(level);
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        std::string name;
        const int parent = targets.DirectoryOf(level->substr(0, level->size() - 1), name);
        if (parent < 0 || name == "." || name == ".." || InSource(*level)) return false;
        if (mkdirat(parent, name.c_str(), 0700) == 0) {
            TheDestination().Add(*level, entry, true);
        } else if (errno != EEXIST) {
            return false;  // one made meanwhile is checked as it is opened
        }
    }
    return true;
}

// A worker's whole entry: the missing directories, the copy without a name,
// and its name where that is free. Anything else is left to the pass.
void CopyEntryAhead(const Creator& creator, Namer& namer, std::size_t entry, const std::string& source,
                    const std::string& target, AheadTools& tools, const CopyAhead::Linking& linking,
                    AheadResult& result) {
    std::string sourceName;
    const int sourceDir = tools.sources.DirectoryOf(source, sourceName);
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &result.status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(result.status.st_mode)) {
        return;
    }
    std::string targetName;
    int targetDir = tools.targets.DirectoryOf(target, targetName);
    if (targetDir < 0) {
        const std::string directory = ExtractFilePath(target, Rules());
        if (errno != ENOENT || !MakeAhead(directory, entry, tools.targets)) return;
        TheDestination().Touch(source, target, entry);
        targetDir = tools.targets.DirectoryOf(target, targetName);
        if (targetDir < 0) return;
    }
    const std::string_view directory = std::string_view(target).substr(0, target.size() - targetName.size());
    if (directory != tools.checkedDirectory) {
        // Where letter case folds, naming needs the pass's record of names.
        // Inside the source first: the probe of an unknown file system
        // writes a name where it asks.
        tools.folds = InSource(directory) || posix::FoldsLetterCase(targetDir);
        tools.checkedDirectory.assign(directory);
    }
    if (tools.folds) return;
    const FileDescriptor in(OpenSource(sourceDir, sourceName));
    if (!in.valid()) return;
    FileDescriptor out(CreateAnonymous(targetDir, creator.CopyMode(result.status) & 0777));
    if (!out.valid() || FillCopy(in.get(), out.get(), result.status, creator, tools.buffer, result.made) != 0) return;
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

    bool FoldedKey(int dir, const std::string& target, std::uint64_t& key);
    void Remember(const struct stat& made, int dir, const std::string& target);
    int MayReplace(int dir, const std::string& name, const std::string& target, const struct stat& source);
    int NameAnonymous(int fd, int dir, const std::string& name, const std::string& target, const struct stat& source);
    int CopyRegularFile(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName,
                        const std::string& target, const struct stat& status);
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
    posix::progress::Copied(static_cast<std::uint64_t>(made.st_size));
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

// Copies into a new file beside the target that gets the target's name only
// when it is complete, so that a failed copy never leaves a partial or
// damaged target behind: a file without a name where the file system offers
// one (nothing is left over even if the process dies), a temporary file
// renamed over the target otherwise.
int FileCopier::State::CopyRegularFile(int sourceDir, const std::string& sourceName, int targetDir,
                                       const std::string& targetName, const std::string& target,
                                       const struct stat& status) {
    if (const int notRegular = RegularOrWhyNot(status)) return notRegular;
    const FileDescriptor in(OpenSource(sourceDir, sourceName));
    if (!in.valid()) return errno;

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
    if (const int error = FillCopy(in.get(), out.get(), status, creator, buffer, made)) return error;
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
    if (InSource(std::string_view(target).substr(0, target.size() - targetName.size()))) return EEXIST;
    struct stat standing {};
    if (failIfExists && fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (S_ISLNK(status.st_mode)) return CopyLink(sourceDir, sourceName, targetDir, targetName, target, status);
    return CopyRegularFile(sourceDir, sourceName, targetDir, targetName, target, status);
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
        AheadResult result = ahead->Take(reached);
        if (result.kind != AheadResult::Kind::Left) {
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
    std::string targetName;
    const int targetDir = targets.DirectoryOf(target, targetName);
    struct stat standing {};
    if (targetDir < 0 || fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(standing.st_mode)) {
        return false;
    }
    std::string sourceName;
    const int sourceDir = sources.DirectoryOf(source, sourceName);
    struct stat status {};
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameSizeAndTime(status, sourceDir, standing, targetDir)) {
        return false;
    }
    // What a copy in turn would refuse or find surprising is left to it:
    // the source itself, a file this run wrote or found up to date (also
    // under another spelling where letter case folds), one a worker linked
    // ahead, the source inside the destination. The file system is asked
    // whether it folds only for a name the run has had in other letter case.
    std::uint64_t key = 0;
    const std::uint64_t folded = KeyOfBytes(posix::FoldedName(target));
    if ((standing.st_dev == status.st_dev && standing.st_ino == status.st_ino) ||
        written.Contains(IdentityOf(standing)) ||
        (written.Contains(folded) && FoldedKey(targetDir, target, key)) ||
        (ahead && ahead->LinkedAhead(standing)) ||
        InSource(std::string_view(target).substr(0, target.size() - targetName.size()))) {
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
    // The workers would copy the files the pass finds up to date.
    if (jobs < 2 || !creator.canNameAnonymous || posix::CommandLine().update) return;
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

FileCopier::~FileCopier() = default;

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    const int error = state_->Copy(source, target, failIfExists);
    errno = error;
    return error == 0;
}

bool FileCopier::UpToDate(const std::string& source, const std::string& target) {
    return state_->UpToDate(source, target);
}

void FileCopier::Plan(std::size_t count, PairFn pairAt) {
    posix::progress::Begin(count);
    state_->planned = count;
    state_->pairAt = std::move(pairAt);
    state_->reached = 0;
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
    TheDestination().Finish();
}

}  // namespace platform::os
