// Files on POSIX: the directory test and creation, and the file copier.
// Below the two roots every path is resolved from the roots' descriptors
// without following a link (beneath.h): nothing is ever written through a
// link in the destination, and the source is read only where it lies.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/posix/beneath.h"
#include "platform/posix/command_line.h"
#include "platform/posix/copy_bytes.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/letter_case.h"
#include "platform/posix/progress.h"
#include "platform/posix/temporary_name.h"

namespace platform::os {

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

// A directory text with its trailing delimiter, as the roots are written.
std::string WithDelimiter(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + '/';
}

// The directory above directory (both end with the delimiter).
std::string ParentOf(const std::string& directory) {
    return ExtractFilePath(directory.substr(0, directory.size() - 1), Rules());
}

// A directory this run made at the destination, and the source directory
// whose mode and times it takes once the run has written into it. It stays
// private (0700) until then, so that it is never more open than its source.
struct MadeDirectory {
    std::string target;  // end with the delimiter
    std::string source;  // empty until an entry tells
};

// The destination side of the run, shared by the directory walk and the
// copier, both on the pass's thread.
struct Destination {
    Places places{DestinationTree()};
    std::vector<MadeDirectory> made;
    std::unordered_map<std::string, std::size_t> madeIndex;
    const mode_t mask = CurrentMask();

    // Pairs the directories made for target with those of source, from the
    // deepest up, as far as both reach below their roots.
    void Pair(const std::string& source, const std::string& target);
    // Gives each made directory its source's mode and times, deepest first.
    void Finish();
};

Destination& TheDestination() {
    static Destination destination;
    return destination;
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
    bool known = false;
    bool inside = false;
    std::string below;
};

SourceInside& TheSourceInside() {
    static SourceInside inside;
    return inside;
}

// Whether directory (a path below or at the destination root) lies in the
// source tree: writing there would change the source.
bool InSource(std::string_view directory) {
    SourceInside& source = TheSourceInside();
    if (!source.known) {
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
        if (!source.known) return false;  // a root not there yet
    }
    if (!source.inside) return false;
    std::string_view relative;
    std::string normal;
    const std::string text = WithDelimiter(std::string(directory));
    if (text != DestinationTree().Text() && !DestinationTree().Below(text, relative)) return false;
    if (!Normalized(relative, normal)) return false;
    return normal.compare(0, source.below.size(), source.below) == 0;
}

void Destination::Pair(const std::string& source, const std::string& target) {
    if (made.empty()) return;
    std::string to = ExtractFilePath(target, Rules());
    std::string from = ExtractFilePath(source, Rules());
    while (true) {
        const auto found = madeIndex.find(to);
        if (found == madeIndex.end() || !made[found->second].source.empty()) return;
        made[found->second].source = from;
        if (to.size() <= DestinationTree().Text().size() || from.size() <= SourceTree().Text().size()) return;
        to = ParentOf(to);
        from = ParentOf(from);
    }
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

void Destination::Finish() {
    for (auto entry = made.rbegin(); entry != made.rend(); ++entry) {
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
    made.clear();
    madeIndex.clear();
}

}  // namespace

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
    SourceTree().Set(sourceRoot);
    DestinationTree().Set(destRoot);
    TheDestination().places.Forget();
    TheSourceInside() = SourceInside();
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
    destination.madeIndex.emplace(directory, destination.made.size());
    destination.made.push_back(MadeDirectory{directory, std::string()});
    return true;
}

namespace {

// Leaves errno saying why when the file is no regular one.
bool IsRegular(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return true;
    errno = S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP;
    return false;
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
bool FillCopy(int in, int out, const struct stat& status, const Creator& creator, std::vector<char>& buffer,
              struct stat& made) {
    const mode_t mode = creator.CopyMode(status);
    // The creation mask or special bits need one more call to set the mode exactly.
    const bool modeSet = ((mode & 0777) & ~creator.mask) == mode || fchmod(out, mode) == 0;
    const bool copied = posix::CopyBytes(in, out, status, buffer);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return copied && modeSet && futimens(out, times) == 0 && fstat(out, &made) == 0;
}

// Failures that copies held open ahead can cause: space, or descriptors.
bool OutOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE; }

// How many files may wait prepared ahead: the workers keep each open, so
// the descriptor limit leaves room for the pass's own; 0 for too few.
std::size_t WindowFor(unsigned workers) {
    std::size_t window = std::size_t{8} * workers;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Three for each worker at work, and room for the pass and the process.
        const rlim_t reserved = 32 + 3 * rlim_t{workers};
        const std::size_t room = limit.rlim_cur > reserved ? static_cast<std::size_t>(limit.rlim_cur - reserved) : 0;
        if (room < window) window = room;
    }
    return window < workers ? 0 : window;
}

// How many copies run side by side (ZARNCOPY_JOBS or the processors).
unsigned JobCount() { return posix::JobCount(); }

// Below this size a copy takes about as long as handing it between threads.
constexpr off_t kAheadFrom = 256 * 1024;
// After this many files in a row too small to copy ahead, the workers stop.
constexpr std::size_t kSmallRunToStop = 1024;

// A copy prepared ahead: the finished file without a name, waiting for its
// turn to be named.
struct Prepared {
    std::string source;
    std::string target;
    struct stat status {};  // the source's
    struct stat made {};    // the copy's
    FileDescriptor file;
};

// Workers that copy the planned files ahead into files without a name, in a
// window of the list that moves as the pass takes them. They never make or
// name anything at the destination, so a pass that ends early leaves no
// trace of them: their files vanish when closed.
class Pipeline {
public:
    // Looks ahead from entry start on.
    Pipeline(const Creator& creator, std::size_t count, const FileCopier::PairFn& pairAt, unsigned workers,
             std::size_t window, std::size_t start)
        : creator_(creator), count_(count), pairAt_(pairAt), slots_(window), nextClaim_(start), nextTake_(start) {
        // A thread the system will not start (memory, or the user's process
        // limit) leaves the work to those that started, or to the pass.
        try {
            threads_.reserve(workers);
            for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
        } catch (const std::exception&) {
        }
    }

    bool HasWorkers() const { return !threads_.empty(); }

    ~Pipeline() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        workToDo_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The prepared copy of entry index, if a worker made one; the entries
    // before it were never asked for and are dropped. An entry no worker has
    // begun to copy is left to the pass.
    bool Take(std::size_t index, Prepared& taken) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (nextTake_ <= index && nextTake_ < nextClaim_) {
            Slot& slot = slots_[nextTake_ % slots_.size()];
            if (slot.stage == Stage::Copying) {
                passWaits_ = true;
                slotDone_.wait(lock, [&] { return slot.stage != Stage::Copying; });
                passWaits_ = false;
            }
            const bool ready = slot.stage == Stage::Ready && nextTake_ == index;
            Prepared prepared = std::move(slot.prepared);
            slot.prepared = Prepared();
            slot.stage = Stage::Free;  // a worker still deciding finds it gone
            ++nextTake_;
            if (idleWorkers_ > 0) workToDo_.notify_one();  // the window moved on
            if (ready) {
                lock.unlock();
                taken = std::move(prepared);
                return true;
            }
        }
        if (nextTake_ <= index) {
            // The workers are behind: they go on after this one.
            nextClaim_ = nextTake_ = index + 1;
            if (idleWorkers_ > 0) workToDo_.notify_all();
        }
        return false;
    }

private:
    // Deciding: a worker looks at the entry; the pass may take it over.
    // Copying: a worker copies it; the pass waits for it.
    enum class Stage { Free, Deciding, Copying, Ready, Unusable };
    struct Slot {
        std::size_t index = 0;
        Stage stage = Stage::Free;
        Prepared prepared;
    };

    bool HasWork() const { return nextClaim_ < count_ && nextClaim_ < nextTake_ + slots_.size(); }

    // Whether the slot still belongs to the worker that claimed index.
    static bool StillOurs(const Slot& slot, std::size_t index, Stage stage) {
        return slot.index == index && slot.stage == stage;
    }

    // A worker that runs out of memory stops; what it had not begun to copy
    // stays to the pass, and what it was copying is unusable.
    void Work() {
        try {
            WorkOn();
        } catch (const std::exception&) {
        }
    }

    void WorkOn() {
        std::vector<char> buffer(1 << 17);
        std::vector<Prepared> batch;
        Places sources(SourceTree());
        Places targets(DestinationTree());
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            if (!stopping_ && !HasWork()) {
                ++idleWorkers_;
                workToDo_.wait(lock, [&] { return stopping_ || HasWork(); });
                --idleWorkers_;
            }
            if (stopping_) return;
            // Entries are looked at in batches: most are small and go back to
            // the pass, and one lock for many keeps the threads out of each
            // other's way.
            const std::size_t first = nextClaim_;
            std::size_t end = first + kBatch;
            if (end > count_) end = count_;
            if (end > nextTake_ + slots_.size()) end = nextTake_ + slots_.size();
            nextClaim_ = end;
            for (std::size_t index = first; index < end; ++index) {
                Slot& slot = slots_[index % slots_.size()];
                slot.index = index;
                slot.stage = Stage::Deciding;
            }
            lock.unlock();
            batch.clear();
            batch.resize(end - first);
            std::vector<bool> worth(end - first);
            for (std::size_t i = 0; i < batch.size(); ++i) worth[i] = Worth(first + i, batch[i], sources);
            lock.lock();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const std::size_t index = first + i;
                Slot& slot = slots_[index % slots_.size()];
                if (!StillOurs(slot, index, Stage::Deciding)) continue;  // the pass took it over
                if (!worth[i]) {
                    slot.stage = Stage::Unusable;
                    continue;
                }
                slot.stage = Stage::Copying;
                lock.unlock();
                bool ready = false;
                try {
                    ready = Prepare(batch[i], buffer, sources, targets);
                } catch (const std::exception&) {
                }
                lock.lock();
                slot.prepared = std::move(batch[i]);
                slot.stage = ready ? Stage::Ready : Stage::Unusable;
                if (passWaits_) slotDone_.notify_one();
            }
        }
    }

    // Whether entry index is a regular file large enough that copying it
    // ahead gains more than handing it over costs; small files are copied by
    // the pass in turn, like links and anything unusual.
    bool Worth(std::size_t index, Prepared& prepared, Places& sources) {
        if (!pairAt_(index, prepared.source, prepared.target)) return false;
        std::string name;
        const int dir = sources.DirectoryOf(prepared.source, name);
        return dir >= 0 && fstatat(dir, name.c_str(), &prepared.status, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(prepared.status.st_mode) && prepared.status.st_size >= kAheadFrom;
    }

    // Copies the entry into a file without a name in the deepest directory
    // of its target's path that exists now, below the destination root (the
    // pass makes the rest in its turn; a file without a name can be linked
    // into any directory of the same file system).
    bool Prepare(Prepared& prepared, std::vector<char>& buffer, Places& sources, Places& targets) {
        std::string name;
        const int sourceDir = sources.DirectoryOf(prepared.source, name);
        const FileDescriptor in(sourceDir < 0 ? -1 : OpenSource(sourceDir, name));
        if (!in.valid()) return false;
        const mode_t plainBits = creator_.CopyMode(prepared.status) & 0777;
        std::string directory = ExtractFilePath(prepared.target, Rules());
        while (true) {
            const int dir = targets.Directory(directory);
            if (dir >= 0) {
                prepared.file = FileDescriptor(CreateAnonymous(dir, plainBits));
                break;
            }
            if (errno != ENOENT || directory.size() <= DestinationTree().Text().size()) return false;
            directory = ParentOf(directory);
        }
        return prepared.file.valid() &&
               FillCopy(in.get(), prepared.file.get(), prepared.status, creator_, buffer, prepared.made);
    }

    static constexpr std::size_t kBatch = 32;

    const Creator& creator_;
    const std::size_t count_;
    const FileCopier::PairFn& pairAt_;
    std::mutex mutex_;
    std::condition_variable workToDo_;  // for idle workers: the window moved on
    std::condition_variable slotDone_;  // for the pass: a slot it waits for is done
    std::vector<Slot> slots_;
    std::size_t nextClaim_ = 0;  // the next index a worker takes up
    std::size_t nextTake_ = 0;   // the next index the pass may ask for
    unsigned idleWorkers_ = 0;
    bool passWaits_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

struct FileCopier::State {
    const Creator creator{};
    const unsigned jobs = JobCount();
    // Linking the descriptor itself is quickest but takes a privilege; the
    // first refusal settles it.
    bool linkDescriptor = true;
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
    // The pass's plan, and where it is; workers look ahead only once a file
    // large enough to gain from it comes up, and stop after a long run of
    // small ones, so that trees of small files pay nothing for them.
    std::size_t planned = 0;
    PairFn pairAt;
    std::size_t reached = 0;
    std::size_t smallRun = 0;
    std::unique_ptr<Pipeline> pipeline;

    bool FoldedKey(int dir, const std::string& target, std::uint64_t& key);
    void Remember(const struct stat& made, int dir, const std::string& target);
    bool LinkAnonymous(int fd, int dir, const char* name);
    bool MayReplace(int dir, const std::string& name, const std::string& target, const struct stat& source);
    bool NameAnonymous(int fd, int dir, const std::string& name, const std::string& target,
                       const struct stat& source);
    bool CommitPrepared(Prepared& prepared);
    bool CopyRegularFile(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName,
                         const std::string& target, const struct stat& status);
    bool CopyLink(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName,
                  const std::string& target, const struct stat& status);
    bool CopyEntry(const std::string& source, const std::string& target, bool failIfExists);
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
    if (FoldedKey(dir, target, key)) written.Insert(key);
}

bool FileCopier::State::LinkAnonymous(int fd, int dir, const char* name) {
    if (linkDescriptor) {
        if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) != 0) return false;
    linkDescriptor = false;
    return true;
}

// Whether what stands at name in dir (the name is taken) may be replaced by
// a copy of source; errno says why not.
bool FileCopier::State::MayReplace(int dir, const std::string& name, const std::string& target,
                                   const struct stat& source) {
    struct stat standing {};
    if (fstatat(dir, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    std::uint64_t key = 0;
    const bool itself = standing.st_dev == source.st_dev && standing.st_ino == source.st_ino;
    if (itself || written.Contains(IdentityOf(standing)) || (FoldedKey(dir, target, key) && written.Contains(key))) {
        errno = EEXIST;
        return false;
    }
    if (S_ISDIR(standing.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A file the caller may not write is left alone, as on other systems.
    return !S_ISREG(standing.st_mode) || faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0;
}

// Gives the finished file without a name its name: linked in directly when
// the name is free, else linked under a temporary name and renamed over
// what stands there, if that may be replaced.
bool FileCopier::State::NameAnonymous(int fd, int dir, const std::string& name, const std::string& target,
                                      const struct stat& source) {
    if (LinkAnonymous(fd, dir, name.c_str())) return true;
    if (errno != EEXIST || !MayReplace(dir, name, target, source)) return false;
    TemporaryName temporary =
        TemporaryName::Make(dir, [&](const char* free) { return LinkAnonymous(fd, dir, free) ? 0 : errno; });
    return !temporary.empty() && temporary.KeepAs(name);
}

// Copies into a new file beside the target that gets the target's name only
// when it is complete, so that a failed copy never leaves a partial or
// damaged target behind: a file without a name where the file system offers
// one (nothing is left over even if the process dies), a temporary file
// renamed over the target otherwise.
bool FileCopier::State::CopyRegularFile(int sourceDir, const std::string& sourceName, int targetDir,
                                        const std::string& targetName, const std::string& target,
                                        const struct stat& status) {
    if (!IsRegular(status)) return false;
    const FileDescriptor in(OpenSource(sourceDir, sourceName));
    if (!in.valid()) return false;

    const mode_t plainBits = creator.CopyMode(status) & 0777;
    TemporaryName temporary;
    FileDescriptor out(creator.canNameAnonymous ? CreateAnonymous(targetDir, plainBits) : -1);
    if (!out.valid()) {
        if (creator.canNameAnonymous && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
        temporary = TemporaryName::Make(targetDir, [&](const char* free) {
            out = FileDescriptor(openat(targetDir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plainBits));
            return out.valid() ? 0 : errno;
        });
        if (temporary.empty()) return false;
    }
    struct stat made {};
    if (!FillCopy(in.get(), out.get(), status, creator, buffer, made)) return false;
    if (temporary.empty()) {
        if (!NameAnonymous(out.get(), targetDir, targetName, target, status) || !out.Close()) return false;
    } else if (!out.Close() || !MayReplace(targetDir, targetName, target, status) || !temporary.KeepAs(targetName)) {
        return false;
    }
    Remember(made, targetDir, target);
    return true;
}

// Names a copy prepared ahead, as a copy in turn names its file. False where
// it could not: then the copy is made again in turn, so that any failure is
// reported exactly as without preparing ahead (and a directory on another
// file system still gets its copy).
bool FileCopier::State::CommitPrepared(Prepared& prepared) {
    std::string name;
    const int dir = targets.DirectoryOf(prepared.target, name);
    if (dir < 0 || !NameAnonymous(prepared.file.get(), dir, name, prepared.target, prepared.status) ||
        !prepared.file.Close()) {
        return false;
    }
    Remember(prepared.made, dir, prepared.target);
    return true;
}

// A symbolic link is copied as a link with the same target text and time:
// straight under a free name, so that nothing temporary is ever left there,
// else under a temporary name renamed over what stands there.
bool FileCopier::State::CopyLink(int sourceDir, const std::string& sourceName, int targetDir,
                                 const std::string& targetName, const std::string& target,
                                 const struct stat& status) {
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    while (true) {
        const ssize_t length = readlinkat(sourceDir, sourceName.c_str(), text.data(), text.size());
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            break;
        }
        text.resize(text.size() * 2);  // it grew meanwhile
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    struct stat made {};
    const auto finish = [&](const char* name) {
        return utimensat(targetDir, name, times, AT_SYMLINK_NOFOLLOW) == 0 &&
               fstatat(targetDir, name, &made, AT_SYMLINK_NOFOLLOW) == 0;
    };
    if (symlinkat(text.c_str(), targetDir, targetName.c_str()) == 0) {
        if (!finish(targetName.c_str())) {
            ErrnoKeeper keep;
            unlinkat(targetDir, targetName.c_str(), 0);
            return false;
        }
    } else {
        if (errno != EEXIST || !MayReplace(targetDir, targetName, target, status)) return false;
        TemporaryName temporary = TemporaryName::Make(
            targetDir, [&](const char* free) { return symlinkat(text.c_str(), targetDir, free) == 0 ? 0 : errno; });
        if (temporary.empty() || !finish(temporary.c_str()) || !temporary.KeepAs(targetName)) return false;
    }
    Remember(made, targetDir, target);
    return true;
}

bool FileCopier::State::CopyEntry(const std::string& source, const std::string& target, bool failIfExists) {
    if (!failIfExists && pipeline) {
        Prepared prepared;
        if (pipeline->Take(reached, prepared) && prepared.source == source && prepared.target == target) {
            smallRun = 0;
            if (CommitPrepared(prepared)) return true;
        } else if (++smallRun >= kSmallRunToStop) {
            pipeline.reset();
        }
    }
    // Links below the source are entries of their own, never followed.
    std::string sourceName;
    const int sourceDir = sources.DirectoryOf(source, sourceName);
    struct stat status {};
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::string targetName;
    const int targetDir = targets.DirectoryOf(target, targetName);
    if (targetDir < 0) return false;
    // A destination inside the source is a file of the source: left alone,
    // as a file copied onto itself is.
    if (InSource(std::string_view(target).substr(0, target.size() - targetName.size()))) {
        errno = EEXIST;
        return false;
    }
    struct stat standing {};
    if (failIfExists && fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (S_ISLNK(status.st_mode)) return CopyLink(sourceDir, sourceName, targetDir, targetName, target, status);
    if (!pipeline && planned > 0 && S_ISREG(status.st_mode) && status.st_size >= kAheadFrom) {
        // The workers copy what follows while this one is copied.
        const std::size_t window = WindowFor(jobs);
        if (jobs > 1 && window > 0 && creator.canNameAnonymous) {
            pipeline = std::make_unique<Pipeline>(creator, planned, pairAt, jobs, window, reached + 1);
            if (!pipeline->HasWorkers()) {
                pipeline.reset();
                planned = 0;
            }
            smallRun = 0;
        }
    }
    if (CopyRegularFile(sourceDir, sourceName, targetDir, targetName, target, status)) return true;
    if (!pipeline || !OutOfRoom(errno)) return false;
    // The copies prepared ahead hold space or descriptors the copy in turn
    // would have had: they go, and the rest of the pass copies one file
    // after another.
    pipeline.reset();
    planned = 0;
    return CopyRegularFile(sourceDir, sourceName, targetDir, targetName, target, status);
}

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() = default;

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    TheDestination().Pair(source, target);
    return state_->CopyEntry(source, target, failIfExists);
}

void FileCopier::Plan(std::size_t count, PairFn pairAt) {
    posix::progress::Begin(count);
    state_->planned = count;
    state_->pairAt = std::move(pairAt);
    state_->reached = 0;
}

void FileCopier::Reached(std::size_t index) {
    state_->reached = index;
    posix::progress::Reached(index);
}

void FileCopier::EndPlan() {
    posix::progress::End();
    state_->pipeline.reset();
    state_->planned = 0;
    state_->pairAt = nullptr;
    TheDestination().Finish();
}

}  // namespace platform::os
