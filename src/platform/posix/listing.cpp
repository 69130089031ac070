// Directory listing on POSIX: every entry but "." and "..", links as entries
// of their own, never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"
#include "platform/posix/beneath.h"
#include "platform/posix/source_directories.h"

namespace platform::os {

// Never an errno value.
const int kEndOfListing = -1;

class Listing {
public:
    explicit Listing(DIR* dir) : dir_(dir) {}
    ~Listing() { closedir(dir_); }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    DIR* dir() const { return dir_; }

private:
    DIR* dir_;
};

void ListingCloser::operator()(Listing* listing) const { delete listing; }

namespace {

constexpr std::uint32_t kDirectory = 16;

std::uint32_t EntryAttributes(DIR* dir, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR: return kDirectory;
        case DT_UNKNOWN: break;  // a file system that does not say: ask
        default: return 0;
    }
    struct stat status {};
    return fstatat(dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)
               ? kDirectory
               : 0;
}

}  // namespace

// Below the source root a directory is opened without following links, so
// that one swapped for a link meanwhile is reported, not entered.
ListingPtr OpenListing(const std::string& dir, int& error) {
    posix::Root& root = posix::SourceTree();
    std::string_view relative;
    int fd = -1;
    if (root.Below(dir, relative) && root.Descriptor() >= 0) {
        if (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
        fd = posix::OpenBeneath(root.Descriptor(), relative, O_RDONLY | O_DIRECTORY);
    } else {
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    DIR* opened = fd < 0 ? nullptr : fdopendir(fd);
    if (opened == nullptr) {
        error = errno;
        if (fd >= 0) close(fd);
        return nullptr;
    }
    posix::TheSourceDirectories().Listed(dir, fd);
    return ListingPtr(new Listing(opened));
}

int NextEntry(Listing& listing, std::uint32_t& attributes, std::string& name) {
    while (true) {
        errno = 0;
        const dirent* entry = readdir(listing.dir());
        if (entry == nullptr) return errno != 0 ? errno : kEndOfListing;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        attributes = EntryAttributes(listing.dir(), *entry);
        name = entry->d_name;
        return 0;
    }
}

// A source that is missing or no directory fails like any other path.
int NoDirectoryCode(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return errno;
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

// Listings here never take a link for a directory, so the scan never asks.
bool DirectoryIdentity(const std::string& dir, std::uint64_t& volume, std::uint64_t& index) {
    struct stat status {};
    if (lstat(dir.c_str(), &status) != 0) return false;
    volume = status.st_dev;
    index = status.st_ino;
    return true;
}

const int kLinkLoopError = ELOOP;

// Every byte but the slash and zero is a name of its own here.
int NameErrorCode(std::string_view) { return 0; }

}  // namespace platform::os
