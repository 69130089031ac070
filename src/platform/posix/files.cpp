// Files on POSIX: the directory test and creation, and the file copier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

struct FileCopier::State {
    // The process's identity and file creation mask.
    const uid_t user = geteuid();
    const gid_t group = getegid();
    const pid_t process = getpid();
    const mode_t mask = CurrentMask();
    // A file without a name is named through /proc.
    const bool canNameAnonymous = access("/proc/self/fd", X_OK) == 0;
    // Linking the descriptor itself is quickest but takes a privilege; the
    // first refusal settles it.
    bool linkDescriptor = true;
    unsigned long serial = 0;
    std::vector<char> buffer = std::vector<char>(1 << 17);
    // What this run has written, by identity: where the file system folds
    // letter case or normalises names, or a link leads two paths to one
    // place, a later entry must not replace an earlier one.
    KeySet written;

    std::string TemporaryName(const std::string& target);
    int CreateTemporary(const std::string& target, mode_t mode, std::string& name);
    int CreateAnonymous(const std::string& target, mode_t mode);
    bool LinkAnonymous(int fd, const std::string& name);
    bool MayReplace(const std::string& target, const struct stat& source);
    bool NameAnonymous(int fd, const std::string& target, const struct stat& source);
    bool CopyRegularFile(const std::string& source, const std::string& target, const struct stat& status);
    bool CopyLink(const std::string& source, const std::string& target, const struct stat& status);
};

std::string FileCopier::State::TemporaryName(const std::string& target) {
    return ExtractFilePath(target, Rules()) + ".zarncopy-" + std::to_string(process) + "-" + std::to_string(++serial);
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
    if (!canNameAnonymous) {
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
    // Only a regular file is opened: opening a FIFO or a device may block or
    // act, and a link put in its place since is not followed.
    if (!IsRegular(status)) return false;
    FileDescriptor in(open(source.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return false;

    mode_t mode = status.st_mode & 07777;
    if (status.st_uid != user) mode &= static_cast<mode_t>(~S_ISUID);
    if (status.st_gid != group) mode &= static_cast<mode_t>(~S_ISGID);
    const mode_t plainBits = mode & 0777;
    std::string temporary;  // stays empty for a file without a name
    FileDescriptor out(CreateAnonymous(target, plainBits));
    if (!out.valid()) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
        out = FileDescriptor(CreateTemporary(target, plainBits, temporary));
        if (!out.valid()) return false;
    }
    // The creation mask or special bits need one more call to set the mode exactly.
    const bool modeSet = (plainBits & ~mask) == mode || fchmod(out.get(), mode) == 0;
    const bool copied = HasHoles(status) ? CopySparse(in.get(), out.get(), status.st_size, buffer)
                                         : CopyContents(in.get(), out.get(), status.st_size, buffer);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    struct stat made {};
    const bool complete = copied && modeSet && futimens(out.get(), times) == 0 && fstat(out.get(), &made) == 0;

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
    // Links below the source are entries of their own, never followed.
    struct stat status {};
    if (lstat(source.c_str(), &status) != 0) return false;
    if (failIfExists && access(target.c_str(), F_OK) == 0) {
        errno = EEXIST;
        return false;
    }
    return S_ISLNK(status.st_mode) ? state_->CopyLink(source, target, status)
                                   : state_->CopyRegularFile(source, target, status);
}

}  // namespace platform::os
