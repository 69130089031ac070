// The platform layer on POSIX (Linux): the slash delimits paths, arguments
// come unsplit, switches start with a hyphen, lines end with LF.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/cmdline.h"
#include "platform/force_directories.h"
#include "platform/key_set.h"
#include "platform/system.h"

namespace platform {

namespace {

constexpr char kLineBreak[] = "\n";

PathRules PosixPathRules() {
    PathRules rules;
    rules.delimiter = '/';
    rules.drivePrefixes = false;
    return rules;
}

const PathRules g_pathRules = PosixPathRules();
std::vector<std::string> g_arguments;

// Output error codes that mean what the I/O error table says.
int OutputErrorCode(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return kIoDiskFull;
        case EBADF: return kIoNotOpen;
        default: return error;
    }
}

int OpenStandardOutput(bool& isCharDevice) {
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1) return kIoNotOpen;
    isCharDevice = isatty(STDOUT_FILENO) != 0;
    return 0;
}

int WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

TextOutput g_output(
    ByteSink{
        [](bool& isCharDevice) { return OpenStandardOutput(isCharDevice); },
        [](const char* data, std::size_t size) { return OutputErrorCode(WriteAll(STDOUT_FILENO, data, size)); },
    },
    kLineBreak);

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string ExecutablePath() {
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::string();
        if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

int ReportUnhandled(const char* className, const std::string& message, const void* address) {
    g_output.Close();
    Dl_info info{};
    std::string moduleName = ExtractFileName(ExecutablePath(), g_pathRules);
    std::uintptr_t base = 0;
    if (address != nullptr && dladdr(address, &info) != 0) {
        if (info.dli_fname != nullptr) moduleName = ExtractFileName(info.dli_fname, g_pathRules);
        base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    const std::string report =
        LastChanceReport(className, moduleName, reinterpret_cast<std::uintptr_t>(address) - base, message, kLineBreak) +
        kLineBreak;
    WriteAll(STDERR_FILENO, report.data(), report.size());
    return 1;
}

const void* FaultAddress(const void* context) {
    const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.pc);
#else
    (void)state;
    return nullptr;
#endif
}

// Processor faults never become C++ exceptions; they end here.
void FaultHandler(int signal, siginfo_t* info, void* context) {
    char message[96];
    const char* className = "EExternalException";
    if (signal == SIGSEGV || signal == SIGBUS) {
        className = "EAccessViolation";
        std::snprintf(message, sizeof message, "Access violation: address %p", info->si_addr);
    } else {
        std::snprintf(message, sizeof message, "External exception: signal %d", signal);
    }
    _exit(ReportUnhandled(className, message, FaultAddress(context)));
}

void InstallFaultHandlers() {
    // Its own stack, so that a stack overflow can still be reported.
    static std::vector<char> alternateStack(1 << 16);
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
}

int LastChance(const char* className, const std::string& message, const void* address) {
    return ReportUnhandled(className, message, address);
}

void StartUp(int argc, char** argv) {
    // A reader that went away is an output failure like any other.
    signal(SIGPIPE, SIG_IGN);
    InstallFaultHandlers();
    for (int i = 1; i < argc; ++i) g_arguments.emplace_back(argv[i]);
}

bool ExistsForWalk(const std::string& path, void*) { return DirectoryExists(path); }
bool CreateForWalk(const std::string& path, void*) { return CreateDir(path); }

// Keeps errno across the clean-up calls of a failed operation.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ErrnoKeeper keep;
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    void Reset(int fd) {
        FileDescriptor old(fd_);
        fd_ = fd;
    }
    // Closes now, reporting the result (a delayed write error shows here).
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The buffer for copies the kernel cannot make itself.
std::vector<char>& CopyBuffer() {
    static std::vector<char> buffer(1 << 17);
    return buffer;
}

// Copies the bytes from offset to offset + length to the same place in out,
// with the kernel's own copy where the file systems offer it, through a
// buffer otherwise. Stops early where the file shrank meanwhile.
bool CopyRange(int in, int out, off_t offset, off_t length) {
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
    std::vector<char>& buffer = CopyBuffer();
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
bool CopyContents(int in, int out, off_t size) {
    if (size > 0) return CopyRange(in, out, 0, size);
    std::vector<char>& buffer = CopyBuffer();
    while (true) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (WriteAll(out, buffer.data(), static_cast<std::size_t>(got)) != 0) return false;
    }
}

// Copies only the data of a file with holes, so that the holes stay holes.
bool CopySparse(int in, int out, off_t size) {
    off_t position = 0;
    while (position < size) {
        const off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (position == 0 && errno == EINVAL) return CopyContents(in, out, size);  // cannot tell holes
            return false;
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) return false;
        if (hole > size) hole = size;
        if (!CopyRange(in, out, data, hole - data)) return false;
        position = hole;
    }
    return ftruncate(out, size) == 0;
}

// Fewer allocated blocks than the size needs: the file has holes. Dense
// files, nearly all of them, never pay for looking.
bool HasHoles(const struct stat& status) {
    return status.st_size > 0 && status.st_blocks * 512 < status.st_size;
}

// Leaves errno saying why when the file is no regular one.
bool IsRegular(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return true;
    errno = S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP;
    return false;
}

// The process's identity and file creation mask, read once.
struct Creator {
    uid_t user = geteuid();
    gid_t group = getegid();
    pid_t process = getpid();
    mode_t mask = [] {
        const mode_t current = umask(0);
        umask(current);
        return current;
    }();
};

const Creator& ThisProcess() {
    static const Creator creator;
    return creator;
}

// What this run has written, by identity: where the file system folds letter
// case or normalises names, or a link leads two paths to one place, a later
// entry must not replace an earlier one.
KeySet g_written;

std::uint64_t IdentityOf(const struct stat& status) {
    return KeyOfPair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

// Whether what stands at target (its name is taken) may be replaced by a copy
// of source; errno says why not.
bool MayReplace(const std::string& target, const struct stat& source) {
    struct stat standing {};
    if (lstat(target.c_str(), &standing) != 0) return errno == ENOENT;
    const bool itself = standing.st_dev == source.st_dev && standing.st_ino == source.st_ino;
    if (itself || g_written.Contains(IdentityOf(standing))) {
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

std::string TemporaryName(const std::string& target) {
    static unsigned long serial = 0;
    return ExtractFilePath(target, g_pathRules) + ".zarncopy-" + std::to_string(ThisProcess().process) + "-" +
           std::to_string(++serial);
}

// A new, empty file beside target that nobody else uses, created with mode.
int CreateTemporary(const std::string& target, mode_t mode, std::string& name) {
    while (true) {
        name = TemporaryName(target);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

// A new file without a name in target's directory, or -1 where the file
// system cannot make one (errno then tells whether that is all).
int CreateAnonymous(const std::string& target, mode_t mode) {
    // Naming it later goes through /proc.
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    if (!canName) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const std::string directory = ExtractFilePath(target, g_pathRules);
    return open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Gives the finished file without a name its name: linked in directly when
// the name is free, else linked under a temporary name and renamed over
// what stands there, if that may be replaced.
bool NameAnonymous(int fd, const std::string& target, const struct stat& source) {
    // Linking the descriptor itself is quickest but takes a privilege; the
    // way through /proc works for everybody. The first refusal settles it.
    static bool linkDescriptor = true;
    const auto link = [&](const std::string& name) {
        if (linkDescriptor) {
            if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
            if (errno != ENOENT && errno != EPERM) return false;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
        linkDescriptor = false;
        return true;
    };
    if (link(target)) return true;
    if (errno != EEXIST || !MayReplace(target, source)) return false;
    std::string temporary;
    do {
        temporary = TemporaryName(target);
        if (link(temporary)) break;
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
bool CopyRegularFile(const std::string& source, const std::string& target, const struct stat& status) {
    // Only a regular file is opened: opening a FIFO or a device may block or
    // act, and a link put in its place since is not followed.
    if (!IsRegular(status)) return false;
    FileDescriptor in(open(source.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return false;

    const Creator& creator = ThisProcess();
    mode_t mode = status.st_mode & 07777;
    if (status.st_uid != creator.user) mode &= static_cast<mode_t>(~S_ISUID);
    if (status.st_gid != creator.group) mode &= static_cast<mode_t>(~S_ISGID);
    const mode_t plainBits = mode & 0777;
    std::string temporary;  // stays empty for a file without a name
    FileDescriptor out(CreateAnonymous(target, plainBits));
    if (out.get() < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
        out.Reset(CreateTemporary(target, plainBits, temporary));
        if (out.get() < 0) return false;
    }
    // The creation mask or special bits need one more call to set the mode exactly.
    const bool modeSet = (plainBits & ~creator.mask) == mode || fchmod(out.get(), mode) == 0;
    const bool copied = HasHoles(status) ? CopySparse(in.get(), out.get(), status.st_size)
                                         : CopyContents(in.get(), out.get(), status.st_size);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    struct stat made {};
    const bool written = copied && modeSet && futimens(out.get(), times) == 0 && fstat(out.get(), &made) == 0;

    if (temporary.empty()) {
        if (!(written && NameAnonymous(out.get(), target, status) && out.Close())) return false;
    } else if (!(written && out.Close() && MayReplace(target, status) &&
                 rename(temporary.c_str(), target.c_str()) == 0)) {
        ErrnoKeeper keep;
        unlink(temporary.c_str());
        return false;
    }
    g_written.Insert(IdentityOf(made));
    return true;
}

// A symbolic link is copied as a link with the same target text and time,
// made under a temporary name and renamed over the target.
bool CopyLink(const std::string& source, const std::string& target, const struct stat& status) {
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
        g_written.Insert(IdentityOf(made));
        return true;
    }
    ErrnoKeeper keep;
    unlink(temporary.c_str());
    return false;
}

}  // namespace

[[noreturn]] void RunProgram(int (*mainBlock)(), int argc, char** argv) {
    const int exitCode = RunGuarded(
        [&] {
            StartUp(argc, argv);
            return mainBlock();
        },
        LastChance);
    g_output.Close();
    _exit(exitCode);
}

std::string ParamStr(int n) {
    if (n == 0) {
        // Without it the destination would silently become the root directory.
        std::string path = ExecutablePath();
        if (path.empty()) RaiseLastOSError();
        return path;
    }
    return ArgumentAt(g_arguments, n);
}

int ParamCount() { return static_cast<int>(g_arguments.size()); }

bool FindCmdLineSwitch(char letter) { return HasSwitch(g_arguments, letter, "-", SameTextAscii); }

const PathRules& SystemPathRules() { return g_pathRules; }

TextOutput& Output() { return g_output; }

bool DirectoryExists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool CreateDir(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool ForceDirectories(const std::string& path) {
    return ForceDirectories(path, g_pathRules, DirectoryOps{ExistsForWalk, CreateForWalk});
}

bool CopyFileA(const std::string& existingFile, const std::string& newFile, bool failIfExists) {
    // Links below the source are entries of their own, never followed.
    struct stat status {};
    if (lstat(existingFile.c_str(), &status) != 0) return false;
    if (failIfExists && access(newFile.c_str(), F_OK) == 0) {
        errno = EEXIST;
        return false;
    }
    return S_ISLNK(status.st_mode) ? CopyLink(existingFile, newFile, status)
                                   : CopyRegularFile(existingFile, newFile, status);
}

[[noreturn]] void RaiseLastOSError() { RaiseOSError(errno); }

[[noreturn]] void RaiseOSError(int code) {
    throw EOSError(code, OSErrorMessage(code, SysErrorMessage(code), kLineBreak));
}

std::string SysErrorMessage(int code) {
    // The program never sets a locale, so these are the C locale's English texts.
    return TrimSystemText(std::strerror(code));
}

// The system's texts are always in the C locale here.
void SetThreadLocale(std::uint32_t) {}

// Directory listing ----------------------------------------------------------

namespace {

// Never an errno value: the listing has no more entries.
constexpr int kEndOfListing = -1;

// Symbolic links are entries of their own (copied as links), never followed.
std::uint32_t EntryAttributes(DIR* dir, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR: return faDirectory;
        case DT_UNKNOWN: break;  // a file system that does not say: ask
        default: return 0;
    }
    struct stat status {};
    return fstatat(dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)
               ? faDirectory
               : 0;
}

int NextEntry(SearchRec& rec) {
    DIR* dir = static_cast<DIR*>(rec.handle.value);
    while (true) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) return errno != 0 ? errno : kEndOfListing;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::uint32_t attributes = EntryAttributes(dir, *entry);
        if ((attributes & rec.heldBack & faDirectory) != 0) continue;
        rec.Attr = attributes;
        rec.Name = entry->d_name;
        return 0;
    }
}

}  // namespace

void SearchHandle::Close() {
    if (value != nullptr) closedir(static_cast<DIR*>(value));
    value = nullptr;
}

int FindFirst(const std::string& dir, std::uint32_t attrMask, SearchRec& rec) {
    rec.handle.Close();
    rec.heldBack = ~attrMask;
    DIR* opened = opendir(dir.c_str());
    if (opened == nullptr) return errno;
    rec.handle.value = opened;
    const int result = NextEntry(rec);
    if (result != 0) rec.handle.Close();
    return result;
}

int FindNext(SearchRec& rec) { return NextEntry(rec); }

void FindClose(SearchRec& rec) { rec.handle.Close(); }

bool EndOfListing(int code) { return code == kEndOfListing; }

// Every byte but the slash and zero is a name of its own here.
int NameErrorCode(std::string_view) { return 0; }

}  // namespace platform
