// Directory listing on POSIX: every entry but "." and "..", links as entries
// of their own, never followed. Listings of the source tree also note each
// entry's inode number (listed_source.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/posix/beneath.h"
#include "platform/posix/source_directories.h"
#include "platform/posix/listed_source.h"

namespace platform::posix {

namespace {

// The scan's record; see listed_source.h for who touches it when.
struct ListedSource {
    // Each listed entry but directories, by its path and inode number.
    KeySet entries;
    // Each listed directory whose "." entry carried the directory's own
    // inode number, by its path and device: there the numbers a listing
    // gives are those an open file tells. Some file systems give other
    // numbers (FUSE without its own, a union of file systems); their files
    // are judged by name alone.
    KeySet trustedDirectories;
};

ListedSource& TheListedSource() {
    static ListedSource listed;
    return listed;
}

std::uint64_t DirectoryKey(std::string_view directory, dev_t device) {
    return KeyOfPair(KeyOfBytes(directory), static_cast<std::uint64_t>(device));
}

std::uint64_t EntryKey(std::string_view path, ino_t inode) {
    return KeyOfPair(KeyOfBytes(path), static_cast<std::uint64_t>(inode));
}

}  // namespace

Listed ListedAs(std::string_view path, const struct stat& opened) {
    const ListedSource& listed = TheListedSource();
    const std::string_view directory = path.substr(0, path.rfind('/') + 1);
    if (!listed.trustedDirectories.Contains(DirectoryKey(directory, opened.st_dev))) return Listed::Unknown;
    return listed.entries.Contains(EntryKey(path, opened.st_ino)) ? Listed::Same : Listed::Other;
}

void ForgetListedSource() { TheListedSource() = ListedSource(); }

}  // namespace platform::posix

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

    // Notes the entries of a source directory at text (ending with the
    // delimiter) with its status.
    void Record(const std::string& text, const struct stat& status) {
        recorded_ = true;
        path_ = text;
        directoryLength_ = text.size();
        status_ = status;
    }
    void Note(const dirent& entry, bool directory) {
        if (!recorded_) return;
        posix::ListedSource& listed = posix::TheListedSource();
        path_.resize(directoryLength_);
        if (std::strcmp(entry.d_name, ".") == 0) {
            if (entry.d_ino == status_.st_ino) {
                listed.trustedDirectories.Insert(posix::DirectoryKey(path_, status_.st_dev));
            }
        } else if (!directory) {
            path_.append(entry.d_name);
            listed.entries.Insert(posix::EntryKey(path_, entry.d_ino));
        }
    }

private:
    DIR* dir_;
    bool recorded_ = false;
    std::string path_;  // the directory's text, then an entry's path
    std::size_t directoryLength_ = 0;
    struct stat status_ {};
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

// The source root and every directory below it are opened from the root's
// descriptor, those below without following links, so that one swapped for
// a link meanwhile is reported, not entered. Without that descriptor there
// is no listing: nothing is opened by its path instead.
ListingPtr OpenListing(const std::string& dir, int& error) {
    posix::Root& root = posix::SourceTree();
    std::string_view relative;
    const bool inSource = dir == root.Text() || root.Below(dir, relative);
    int fd = -1;
    if (inSource) {
        const int top = root.Descriptor();
        if (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
        if (top >= 0) fd = posix::OpenBeneath(top, relative, O_RDONLY | O_DIRECTORY);
    } else {
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    struct stat status {};
    DIR* opened = fd < 0 || fstat(fd, &status) != 0 ? nullptr : fdopendir(fd);
    if (opened == nullptr) {
        error = errno;
        if (fd >= 0) close(fd);
        return nullptr;
    }
    posix::TheSourceDirectories().Listed(dir, status);
    ListingPtr listing(new Listing(opened));
    if (inSource) listing->Record(dir, status);
    return listing;
}

int NextEntry(Listing& listing, std::uint32_t& attributes, std::string& name) {
    while (true) {
        errno = 0;
        const dirent* entry = readdir(listing.dir());
        if (entry == nullptr) return errno != 0 ? errno : kEndOfListing;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            listing.Note(*entry, true);
            continue;
        }
        attributes = EntryAttributes(listing.dir(), *entry);
        listing.Note(*entry, attributes == kDirectory);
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
