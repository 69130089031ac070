// The source directories' identities, for the destination's in-source test.
#include "platform/posix/source_directories.h"

#include <sys/stat.h>

#include <algorithm>

namespace platform::posix {

void SourceDirectories::SetRoots(std::string sourceRoot, std::string destRoot) {
    const std::lock_guard<std::mutex> lock(sortMutex_);
    sourceRoot_ = std::move(sourceRoot);
    destRoot_ = std::move(destRoot);
    destinationKnown_ = false;
    destinationStands_ = false;
    destinationListedAt_.clear();
    identities_.clear();
    sorted_ = false;
}

void SourceDirectories::Listed(const std::string& dir, const struct stat& status) {
    const Identity identity{status.st_dev, status.st_ino};
    if (!destinationKnown_) {
        // The destination root as given: a link there is followed.
        struct stat root {};
        destinationStands_ = !destRoot_.empty() && stat(destRoot_.c_str(), &root) == 0;
        destination_ = {root.st_dev, root.st_ino};
        destinationKnown_ = true;
    }
    for (const std::string& at : destinationListedAt_) {
        if (dir.compare(0, at.size(), at) == 0) return;
    }
    // The source root itself stays the source's, even where it is the
    // destination root: a directory copied onto itself.
    if (destinationStands_ && identity == destination_ && dir != sourceRoot_) {
        destinationListedAt_.push_back(dir);
        return;
    }
    const std::lock_guard<std::mutex> lock(sortMutex_);
    identities_.push_back(identity);
    sorted_ = false;
}

bool SourceDirectories::Contains(dev_t device, ino_t inode) {
    if (!sorted_.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(sortMutex_);
        if (!sorted_.load(std::memory_order_relaxed)) {
            std::sort(identities_.begin(), identities_.end());
            identities_.erase(std::unique(identities_.begin(), identities_.end()), identities_.end());
            sorted_.store(true, std::memory_order_release);
        }
    }
    return std::binary_search(identities_.begin(), identities_.end(), Identity{device, inode});
}

SourceDirectories& TheSourceDirectories() {
    static SourceDirectories directories;
    return directories;
}

}  // namespace platform::posix
