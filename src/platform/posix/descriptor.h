// File descriptors and errno on POSIX, for the files of this folder.
#pragma once

#include <cerrno>
#include <cstddef>

#include "platform/posix/error.h"

namespace platform::posix {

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

// Owns one descriptor; closes it when it goes, keeping errno.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, reporting the result (a delayed write error shows here).
    bool Close();

private:
    int fd_;
};

// Writes all of data, going on after interruptions. Signal-safe: write and
// errno only.
Error WriteAll(int fd, const char* data, std::size_t size);

}  // namespace platform::posix
