// Whether a destination file is what a copy of a source file would make, as
// far as size and modification time tell; contents are not read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <unordered_map>

namespace platform::posix {

// The step in nanoseconds in which the file system of the directory dir
// (any descriptor of it) keeps modification times: 2 s on FAT, 10 ms on
// exFAT, 100 ns on NTFS and SMB, 1 s through FUSE (what exFAT, sshfs and
// most of its other file systems keep), 1 ns elsewhere.
long long TimeStep(int dir);

// Remembers each file system's step by device, so that each is asked once.
class SameSizeAndTime {
public:
    // Whether standing (in targetDir) is a regular file of source's size
    // (in sourceDir) whose modification time differs from source's by less
    // than the coarser of the two file systems' steps. A file of the
    // caller's own without permission bits is what a killed run may leave
    // of a copy in hand: never up to date, unless the source has none too.
    bool operator()(const struct stat& source, int sourceDir, const struct stat& standing, int targetDir);

private:
    long long StepOf(dev_t device, int dir);
    std::unordered_map<dev_t, long long> steps_;
    const uid_t user_ = geteuid();
};

}  // namespace platform::posix
