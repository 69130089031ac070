// The source directories the scan listed, by identity (device and inode),
// so that a destination directory that is one of them is never written
// into, however its path reads: a bind mount of the source below the
// destination, a second mount of the same file system, any other alias.
// Where the destination lies inside the source, what the scan lists at and
// below it is the destination's own (copies of an earlier run), not the
// source's: writing there is what such a run is for.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::posix {

class SourceDirectories {
public:
    // The roots as the run settled them (each ending with the delimiter);
    // forgets what was listed.
    void SetRoots(std::string sourceRoot, std::string destRoot);
    // The scan listed dir, whose open descriptor has status. Scan thread
    // only, before any question is asked.
    void Listed(const std::string& dir, const struct stat& status);
    // Whether the directory with this identity is one the scan listed as
    // the source's. Any thread.
    bool Contains(dev_t device, ino_t inode);

private:
    using Identity = std::pair<dev_t, ino_t>;

    std::string sourceRoot_;
    std::string destRoot_;
    // The destination root's identity, asked once at the first listing
    // (a root that does not stand yet cannot lie in the source).
    bool destinationKnown_ = false;
    bool destinationStands_ = false;
    Identity destination_{};
    // Where the scan met the destination root: the paths listed below them
    // are the destination's.
    std::vector<std::string> destinationListedAt_;
    std::vector<Identity> identities_;  // sorted once questions begin
    std::mutex sortMutex_;
    std::atomic<bool> sorted_{false};
};

SourceDirectories& TheSourceDirectories();

}  // namespace platform::posix
