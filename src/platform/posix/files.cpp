// Files on POSIX: the directory test and creation, and the file copier.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"

namespace platform::os {

using posix::ErrnoKeeper;
using posix::FileDescriptor;

bool DirectoryExists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

namespace {

// Copies the bytes from offset to offset + length to the same place in out,
// with the kernel's own copy where the file systems offer it, through buffer
// otherwise. Stops early where the file shrank meanwhile.
bool CopyRange(int in, int out, off_t offset, off_t length, std::vector<char>& buffer) {
    off_t inPosition = offset;
    off_t outPosition = offset;
    while (length > 0) {
        const ssize_t copied =
            copy_file_range(in, &inPosition, out, &outPosition, static_cast<std::size_t>(length), 0);
        if (copied > 0) {
            length -= copied;
            continue;
        }
        if (copied == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
        break;
    }
    while (length > 0) {
        const std::size_t wanted = length < static_cast<off_t>(buffer.size()) ? static_cast<std::size_t>(length)
                                                                              : buffer.size();
        const ssize_t got = pread(in, buffer.data(), wanted, inPosition);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done), outPosition);
            if (put < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += put;
            outPosition += put;
        }
        inPosition += got;
        length -= got;
    }
    return true;
}

// Copies a whole file of size bytes. A size of 0 may be a file that does not
// tell its size, so it is read to its end.
bool CopyContents(int in, int out, off_t size, std::vector<char>& buffer) {
    if (size > 0) return CopyRange(in, out, 0, size, buffer);
    while (true) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (posix::WriteAll(out, buffer.data(), static_cast<std::size_t>(got)) != 0) return false;
    }
}

// Copies only the data of a file with holes, so that the holes stay holes.
bool CopySparse(int in, int out, off_t size, std::vector<char>& buffer) {
    off_t position = 0;
    while (position < size) {
        const off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (position == 0 && errno == EINVAL) return CopyContents(in, out, size, buffer);  // cannot tell
            return false;
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) return false;
        if (hole > size) hole = size;
        if (!CopyRange(in, out, data, hole - data, buffer)) return false;
        position = hole;
    }
    return ftruncate(out, size) == 0;
}

// Fewer allocated blocks than the size needs: the file has holes. Dense
// files, nearly all of them, never pay for looking.
bool HasHoles(const struct stat& status) { return status.st_size > 0 && status.st_blocks * 512 < status.st_size; }

// Leaves errno saying why when the file is no regular one.
bool IsRegular(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return true;
    errno = S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP;
    return false;
}

std::uint64_t IdentityOf(const struct stat& status) {
    return KeyOfPair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

mode_t CurrentMask() {
    const mode_t current = umask(0);
    umask(current);
    return current;
}

// What every copy of the run needs to know of the process; read only, so
// that the workers may share it.
struct Creator {
    const uid_t user = geteuid();
    const gid_t group = getegid();
    const pid_t process = getpid();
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

int OpenSource(const std::string& source) {
    // Only a regular file is opened: opening a FIFO or a device may block or
    // act, and a link put in its place since is not followed.
    return open(source.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Fills out, a new file made with the plain bits of the copy's mode, with the
// contents, mode and times of in; made receives the copy's identity.
bool FillCopy(int in, int out, const struct stat& status, const Creator& creator, std::vector<char>& buffer,
              struct stat& made) {
    const mode_t mode = creator.CopyMode(status);
    // The creation mask or special bits need one more call to set the mode exactly.
    const bool modeSet = ((mode & 0777) & ~creator.mask) == mode || fchmod(out, mode) == 0;
    const bool copied = HasHoles(status) ? CopySparse(in, out, status.st_size, buffer)
                                         : CopyContents(in, out, status.st_size, buffer);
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
        // Two for each worker at work, and room for the pass and the process.
        const rlim_t reserved = 32 + 2 * rlim_t{workers};
        const std::size_t room = limit.rlim_cur > reserved ? static_cast<std::size_t>(limit.rlim_cur - reserved) : 0;
        if (room < window) window = room;
    }
    return window < workers ? 0 : window;
}

// How many copies run side by side: ZARNCOPY_JOBS, else one for each
// processor online, at most 8.
unsigned JobCount() {
    if (const char* text = std::getenv("ZARNCOPY_JOBS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long jobs = std::strtol(text, &end, 10);
        if (*end == '\0' && jobs >= 1) return static_cast<unsigned>(jobs < 64 ? jobs : 64);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : online > 8 ? 8u : static_cast<unsigned>(online);
}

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
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    }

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

    void Work() {
        std::vector<char> buffer(1 << 17);
        std::vector<Prepared> batch;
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
            for (std::size_t i = 0; i < batch.size(); ++i) worth[i] = Worth(first + i, batch[i]);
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
                const bool ready = Prepare(batch[i], buffer);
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
    bool Worth(std::size_t index, Prepared& prepared) {
        return pairAt_(index, prepared.source, prepared.target) &&
               lstat(prepared.source.c_str(), &prepared.status) == 0 && S_ISREG(prepared.status.st_mode) &&
               prepared.status.st_size >= kAheadFrom;
    }

    // Copies the entry into a file without a name in the deepest directory
    // of its target's path that exists now (the pass makes the rest in its
    // turn; a file without a name can be linked into any directory of the
    // same file system).
    bool Prepare(Prepared& prepared, std::vector<char>& buffer) {
        const FileDescriptor in(OpenSource(prepared.source));
        if (!in.valid()) return false;
        const mode_t plainBits = creator_.CopyMode(prepared.status) & 0777;
        std::string directory = ExtractFilePath(prepared.target, Rules());
        while (true) {
            prepared.file = FileDescriptor(
                open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, plainBits));
            if (prepared.file.valid() || errno != ENOENT || directory.empty()) break;
            directory = ExtractFilePath(directory.substr(0, directory.size() - 1), Rules());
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
    unsigned long serial = 0;
    std::vector<char> buffer = std::vector<char>(1 << 17);
    // What this run has written, by identity: where the file system folds
    // letter case or normalises names, or a link leads two paths to one
    // place, a later entry must not replace an earlier one.
    KeySet written;
    // The pass's plan, and where it is; workers look ahead only once a file
    // large enough to gain from it comes up, and stop after a long run of
    // small ones, so that trees of small files pay nothing for them.
    std::size_t planned = 0;
    PairFn pairAt;
    std::size_t reached = 0;
    std::size_t smallRun = 0;
    std::unique_ptr<Pipeline> pipeline;

    std::string TemporaryName(const std::string& target);
    int CreateTemporary(const std::string& target, mode_t mode, std::string& name);
    int CreateAnonymous(const std::string& target, mode_t mode);
    bool LinkAnonymous(int fd, const std::string& name);
    bool MayReplace(const std::string& target, const struct stat& source);
    bool NameAnonymous(int fd, const std::string& target, const struct stat& source);
    bool CommitPrepared(Prepared& prepared);
    bool CopyRegularFile(const std::string& source, const std::string& target, const struct stat& status);
    bool CopyLink(const std::string& source, const std::string& target, const struct stat& status);
};

std::string FileCopier::State::TemporaryName(const std::string& target) {
    return ExtractFilePath(target, Rules()) + ".zarncopy-" + std::to_string(creator.process) + "-" +
           std::to_string(++serial);
}

// A new, empty file beside target that nobody else uses, created with mode.
int FileCopier::State::CreateTemporary(const std::string& target, mode_t mode, std::string& name) {
    while (true) {
        name = TemporaryName(target);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

// A new file without a name in target's directory, or -1 where the file
// system cannot make one (errno then tells whether that is all).
int FileCopier::State::CreateAnonymous(const std::string& target, mode_t mode) {
    if (!creator.canNameAnonymous) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const std::string directory = ExtractFilePath(target, Rules());
    return open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

bool FileCopier::State::LinkAnonymous(int fd, const std::string& name) {
    if (linkDescriptor) {
        if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    linkDescriptor = false;
    return true;
}

// Whether what stands at target (its name is taken) may be replaced by a copy
// of source; errno says why not.
bool FileCopier::State::MayReplace(const std::string& target, const struct stat& source) {
    struct stat standing {};
    if (lstat(target.c_str(), &standing) != 0) return errno == ENOENT;
    const bool itself = standing.st_dev == source.st_dev && standing.st_ino == source.st_ino;
    if (itself || written.Contains(IdentityOf(standing))) {
        errno = EEXIST;
        return false;
    }
    if (S_ISDIR(standing.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A file the caller may not write is left alone, as on other systems.
    return !S_ISREG(standing.st_mode) || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

// Gives the finished file without a name its name: linked in directly when
// the name is free, else linked under a temporary name and renamed over
// what stands there, if that may be replaced.
bool FileCopier::State::NameAnonymous(int fd, const std::string& target, const struct stat& source) {
    if (LinkAnonymous(fd, target)) return true;
    if (errno != EEXIST || !MayReplace(target, source)) return false;
    std::string temporary;
    do {
        temporary = TemporaryName(target);
        if (LinkAnonymous(fd, temporary)) break;
        if (errno != EEXIST) return false;
    } while (true);
    if (rename(temporary.c_str(), target.c_str()) == 0) return true;
    ErrnoKeeper keep;
    unlink(temporary.c_str());
    return false;
}

// Copies into a new file beside the target that gets the target's name only
// when it is complete, so that a failed copy never leaves a partial or
// damaged target behind: a file without a name where the file system offers
// one (nothing is left over even if the process dies), a temporary file
// renamed over the target otherwise.
bool FileCopier::State::CopyRegularFile(const std::string& source, const std::string& target,
                                        const struct stat& status) {
    if (!IsRegular(status)) return false;
    const FileDescriptor in(OpenSource(source));
    if (!in.valid()) return false;

    const mode_t plainBits = creator.CopyMode(status) & 0777;
    std::string temporary;  // stays empty for a file without a name
    FileDescriptor out(CreateAnonymous(target, plainBits));
    if (!out.valid()) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
        out = FileDescriptor(CreateTemporary(target, plainBits, temporary));
        if (!out.valid()) return false;
    }
    struct stat made {};
    const bool complete = FillCopy(in.get(), out.get(), status, creator, buffer, made);

    if (temporary.empty()) {
        if (!(complete && NameAnonymous(out.get(), target, status) && out.Close())) return false;
    } else if (!(complete && out.Close() && MayReplace(target, status) &&
                 rename(temporary.c_str(), target.c_str()) == 0)) {
        ErrnoKeeper keep;
        unlink(temporary.c_str());
        return false;
    }
    written.Insert(IdentityOf(made));
    return true;
}

// Names a copy prepared ahead, as a copy in turn names its file. False where
// it could not: then the copy is made again in turn, so that any failure is
// reported exactly as without preparing ahead (and a directory on another
// file system still gets its copy).
bool FileCopier::State::CommitPrepared(Prepared& prepared) {
    if (!NameAnonymous(prepared.file.get(), prepared.target, prepared.status) || !prepared.file.Close()) return false;
    written.Insert(IdentityOf(prepared.made));
    return true;
}

// A symbolic link is copied as a link with the same target text and time,
// made under a temporary name and renamed over the target.
bool FileCopier::State::CopyLink(const std::string& source, const std::string& target, const struct stat& status) {
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    while (true) {
        const ssize_t length = readlink(source.c_str(), text.data(), text.size());
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            break;
        }
        text.resize(text.size() * 2);  // it grew meanwhile
    }
    std::string temporary;
    while (true) {
        temporary = TemporaryName(target);
        if (symlink(text.c_str(), temporary.c_str()) == 0) break;
        if (errno != EEXIST) return false;
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    struct stat made {};
    if (utimensat(AT_FDCWD, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 &&
        lstat(temporary.c_str(), &made) == 0 && MayReplace(target, status) &&
        rename(temporary.c_str(), target.c_str()) == 0) {
        written.Insert(IdentityOf(made));
        return true;
    }
    ErrnoKeeper keep;
    unlink(temporary.c_str());
    return false;
}

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() = default;

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    State& state = *state_;
    if (!failIfExists && state.pipeline) {
        Prepared prepared;
        if (state.pipeline->Take(state.reached, prepared) && prepared.source == source && prepared.target == target) {
            state.smallRun = 0;
            if (state.CommitPrepared(prepared)) return true;
        } else if (++state.smallRun >= kSmallRunToStop) {
            state.pipeline.reset();
        }
    }
    // Links below the source are entries of their own, never followed.
    struct stat status {};
    if (lstat(source.c_str(), &status) != 0) return false;
    if (failIfExists && access(target.c_str(), F_OK) == 0) {
        errno = EEXIST;
        return false;
    }
    if (S_ISLNK(status.st_mode)) return state.CopyLink(source, target, status);
    if (!state.pipeline && state.planned > 0 && S_ISREG(status.st_mode) && status.st_size >= kAheadFrom) {
        // The workers copy what follows while this one is copied.
        const std::size_t window = WindowFor(state.jobs);
        if (state.jobs > 1 && window > 0 && state.creator.canNameAnonymous) {
            state.pipeline = std::make_unique<Pipeline>(state.creator, state.planned, state.pairAt, state.jobs, window,
                                                        state.reached + 1);
            state.smallRun = 0;
        }
    }
    if (state.CopyRegularFile(source, target, status)) return true;
    if (!state.pipeline || !OutOfRoom(errno)) return false;
    // The copies prepared ahead hold space or descriptors the copy in turn
    // would have had: they go, and the rest of the pass copies one file
    // after another.
    state.pipeline.reset();
    state.planned = 0;
    return state.CopyRegularFile(source, target, status);
}

void FileCopier::Plan(std::size_t count, PairFn pairAt) {
    state_->planned = count;
    state_->pairAt = std::move(pairAt);
    state_->reached = 0;
}

void FileCopier::Reached(std::size_t index) { state_->reached = index; }

void FileCopier::EndPlan() {
    state_->pipeline.reset();
    state_->planned = 0;
    state_->pairAt = nullptr;
}

// --- Placeholders so that the native build links; the native side of
// keeping writes below the destination root replaces them. ---------------
void SetRoots(const std::string&, const std::string&) {}

bool DirectoryIdentity(const std::string& dir, std::uint64_t& volume, std::uint64_t& index) {
    struct stat status {};
    if (stat(dir.c_str(), &status) != 0) return false;
    volume = status.st_dev;
    index = status.st_ino;
    return true;
}

// Listings here never follow links, so no directory is ever asked about.
const int kLinkLoopError = ELOOP;
// --- end of placeholders ----------------------------------------------------

}  // namespace platform::os
