// Ownership of file descriptors, and whole writes.
#include "platform/posix/descriptor.h"

#include <unistd.h>

namespace platform::posix {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // The old descriptor moves into a local that closes it, keeping errno, when this scope
        // ends.
        FileDescriptor old(release());
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ErrnoKeeper keep;
        ::close(fd_);
    }
}

// Released first, so the destructor never closes it a second time, even when close fails.
bool FileDescriptor::Close() { return ::close(release()) == 0; }

// Signal-safe.
Error WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            // An interrupted write wrote nothing, so the same span is written again.
            if (errno == EINTR) continue;
            return Error::FromErrno();
        }
        // A short write moves past what went in: 10 of 16 bytes leaves 6 for the next write.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace platform::posix
