// Copying a file's bytes between descriptors.
#include "platform/posix/copy_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/posix/descriptor.h"
#include "platform/posix/progress.h"

namespace platform::posix {

namespace {

thread_local const std::function<bool()>* g_giveUp = nullptr;

// Whether the copy in hand is to end here; errno then says so.
bool GivenUp() {
    if (g_giveUp == nullptr || !(*g_giveUp)()) return false;
    errno = ECANCELED;
    return true;
}

// Sources are opened without blocking, so that nothing swapped in for one
// can hold the run; a file system that then answers a read with EAGAIN is
// read blocking from there on. False where that was done already.
bool ReadBlocking(int in) {
    const int flags = fcntl(in, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(in, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The proof a source whose status came from its name needs before anything
// but the kernel's copy reads it (CopyBytes).
class Proof {
public:
    explicit Proof(const std::function<Error()>* prove) : prove_(prove) {}
    // Whether in may be read now; errno says why not.
    bool Readable() {
        if (prove_ == nullptr) return true;
        const Error error = (*std::exchange(prove_, nullptr))();
        errno = error.code();
        return !error;
    }
    // The kernel copied some of it: a regular file.
    void Copied() { prove_ = nullptr; }

private:
    const std::function<Error()>* prove_;
};

// Copies the bytes from offset to offset + length to the same place in out,
// with the kernel's own copy where the file systems offer it, through buffer
// otherwise. Stops early, and says so in ended, where the file ends sooner
// (it shrank meanwhile, or told a size it does not have).
bool CopyRange(int in, int out, off_t offset, off_t length, std::vector<char>& buffer, Proof& proof, bool& ended) {
    off_t inPosition = offset;
    off_t outPosition = offset;
    // In steps, so that the progress line moves within a large file.
    constexpr off_t kStep = off_t{16} << 20;
    while (length > 0) {
        if (GivenUp()) return false;
        const ssize_t copied = copy_file_range(in, &inPosition, out, &outPosition,
                                               static_cast<std::size_t>(length < kStep ? length : kStep), 0);
        if (copied > 0) {
            proof.Copied();
            length -= copied;
            progress::Copied(static_cast<std::uint64_t>(copied));
            continue;
        }
        // The end, or a file system that copies nothing: reading tells.
        if (copied == 0) break;
        if (errno == EINTR) continue;
        // Refused: perhaps no regular file. Its own answer comes first.
        const int refused = errno;
        if (!proof.Readable()) return false;
        errno = refused;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EAGAIN) {
            return false;
        }
        break;
    }
    if (length > 0 && !proof.Readable()) return false;
    while (length > 0) {
        if (GivenUp()) return false;
        const std::size_t wanted = length < static_cast<off_t>(buffer.size()) ? static_cast<std::size_t>(length)
                                                                              : buffer.size();
        const ssize_t got = pread(in, buffer.data(), wanted, inPosition);
        if (got == 0) {
            ended = true;
            return true;
        }
        if (got < 0) {
            if (errno == EINTR || (errno == EAGAIN && ReadBlocking(in))) continue;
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
            progress::Copied(static_cast<std::uint64_t>(put));
        }
        inPosition += got;
        length -= got;
    }
    return true;
}

// Copies a whole file of size bytes. A size of 0 may be a file that does not
// tell its size, so it is read to its end.
bool CopyContents(int in, int out, off_t size, std::vector<char>& buffer, Proof& proof) {
    bool ended = false;
    if (size > 0) return CopyRange(in, out, 0, size, buffer, proof, ended);
    if (!proof.Readable()) return false;
    while (true) {
        if (GivenUp()) return false;
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR || (errno == EAGAIN && ReadBlocking(in))) continue;
            return false;
        }
        if (WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) return false;
        progress::Copied(static_cast<std::uint64_t>(got));
    }
}

// Copies only the data of a file with holes, so that the holes stay holes.
bool CopySparse(int in, int out, off_t size, std::vector<char>& buffer, Proof& proof) {
    if (!proof.Readable()) return false;
    off_t position = 0;
    while (position < size) {
        const off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (position == 0 && errno == EINVAL) return CopyContents(in, out, size, buffer, proof);  // cannot tell
            return false;
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) return false;
        if (hole > size) hole = size;
        bool ended = false;
        if (!CopyRange(in, out, data, hole - data, buffer, proof, ended)) return false;
        // Shorter than it said: the copy ends where the data did, never
        // padded out to the size told.
        if (ended) return true;
        position = hole;
    }
    // A hole up to the size told ends the file, unless it shrank meanwhile:
    // never padded out past where it ends now.
    const off_t end = lseek(in, 0, SEEK_END);
    return end >= 0 && ftruncate(out, std::min(size, end)) == 0;
}

// Fewer allocated blocks than the size needs: the file has holes. Dense
// files, nearly all of them, never pay for looking.
bool HasHoles(const struct stat& status) { return status.st_size > 0 && status.st_blocks * 512 < status.st_size; }

}  // namespace

GiveUpWhen::GiveUpWhen(std::function<bool()> giveUp) : giveUp_(std::move(giveUp)), outer_(g_giveUp) {
    g_giveUp = &giveUp_;
}

GiveUpWhen::~GiveUpWhen() { g_giveUp = outer_; }

Error CopyBytes(int in, int out, const struct stat& status, std::vector<char>& buffer,
                const std::function<Error()>* prove) {
    Proof proof(prove);
    return Error::Unless(HasHoles(status) ? CopySparse(in, out, status.st_size, buffer, proof)
                                          : CopyContents(in, out, status.st_size, buffer, proof));
}

}  // namespace platform::posix
