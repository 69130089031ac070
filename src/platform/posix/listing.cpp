// Directory listing on POSIX: every entry but "." and "..", links as entries
// of their own, never followed. Listings of the source tree also note its
// special files (listed_source.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/posix/beneath.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/source_directories.h"

namespace platform::posix {

namespace {

// The scan's record, each special file's path with its type; see
// listed_source.h for who touches it when. Special files are rare, so
// noting them costs the scan next to nothing.
KeyIndex& TheSpecialEntries() {
    static KeyIndex special;
    return special;
}

}  // namespace

mode_t ListedSpecialType(std::string_view path) {
    // Most trees hold no special file: no key made for each file then.
    if (TheSpecialEntries().Empty()) return 0;
    std::size_t type = 0;
    return TheSpecialEntries().Find(KeyOfBytes(path), type) ? static_cast<mode_t>(type) : 0;
}

bool ListedAsSpecial(std::string_view path) { return ListedSpecialType(path) != 0; }

void ForgetListedSource() { TheSpecialEntries() = KeyIndex(); }

}  // namespace platform::posix

namespace platform::os {

// Never an errno value.
const int kEndOfListing = -1;

class Listing {
public:
    explicit Listing(int fd) : fd_(fd) {}
    ~Listing() { close(fd_); }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    int fd() const { return fd_; }

    // The next entry, read straight from the descriptor: a directory stream
    // would ask its status and flags again, three calls a directory that
    // the scan, serial ahead of every copy, does not need. Null at the end
    // or on a failure (errno tells them apart).
    const struct dirent64* Next() {
        if (at_ == filled_) {
            const ssize_t got = getdents64(fd_, words_.get(), kBufferBytes);
            if (got <= 0) {
                if (got == 0) errno = 0;
                return nullptr;
            }
            at_ = 0;
            filled_ = static_cast<std::size_t>(got);
        }
        const auto* entry = reinterpret_cast<const struct dirent64*>(reinterpret_cast<const char*>(words_.get()) + at_);
        at_ += entry->d_reclen;
        return entry;
    }

    // Notes the special files of a source directory at text (ending with
    // the delimiter).
    void Record(const std::string& text) {
        recorded_ = true;
        path_ = text;
        directoryLength_ = text.size();
    }
    void NoteSpecial(const char* name, mode_t type) {
        if (!recorded_) return;
        path_.resize(directoryLength_);
        path_.append(name);
        posix::TheSpecialEntries().Insert(KeyOfBytes(path_), type);
    }

private:
    // What a directory stream reads at once: most directories in one call.
    static constexpr std::size_t kBufferBytes = 32768;

    int fd_;
    // Words, so that the entries the kernel writes into it are aligned.
    std::unique_ptr<std::uint64_t[]> words_{new std::uint64_t[kBufferBytes / sizeof(std::uint64_t)]};
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    bool recorded_ = false;
    std::string path_;  // the directory's text, then an entry's path
    std::size_t directoryLength_ = 0;
};

void ListingCloser::operator()(Listing* listing) const { delete listing; }

namespace {

constexpr std::uint32_t kDirectory = 16;

// The type of a special file, 0 for any other.
mode_t SpecialType(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode) ? 0 : mode & S_IFMT; }

// The entry's attributes, and its type where it is a special file (else 0).
std::uint32_t EntryAttributes(int dir, const struct dirent64& entry, mode_t& special) {
    special = 0;
    switch (entry.d_type) {
        case DT_DIR: return kDirectory;
        case DT_FIFO: special = S_IFIFO; return 0;
        case DT_SOCK: special = S_IFSOCK; return 0;
        case DT_CHR: special = S_IFCHR; return 0;
        case DT_BLK: special = S_IFBLK; return 0;
        case DT_UNKNOWN: break;  // a file system that does not say: ask
        default: return 0;
    }
    struct stat status {};
    if (fstatat(dir, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    special = SpecialType(status.st_mode);
    return S_ISDIR(status.st_mode) ? kDirectory : 0;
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
    if (fd < 0 || fstat(fd, &status) != 0) {
        error = errno;
        if (fd >= 0) close(fd);
        return nullptr;
    }
    ListingPtr listing;
    try {
        listing.reset(new Listing(fd));
    } catch (...) {
        close(fd);
        throw;
    }
    posix::TheSourceDirectories().Listed(dir, status);
    if (inSource) listing->Record(dir);
    return listing;
}

int NextEntry(Listing& listing, std::uint32_t& attributes, std::string& name) {
    while (true) {
        errno = 0;
        const struct dirent64* entry = listing.Next();
        if (entry == nullptr) return errno != 0 ? errno : kEndOfListing;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        mode_t special = 0;
        attributes = EntryAttributes(listing.fd(), *entry, special);
        if (special != 0) listing.NoteSpecial(entry->d_name, special);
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

// ".." here is the directory's own parent, whatever the path's text.
std::string ResolvedDirectory(const std::string& dir) { return dir; }

const int kLinkLoopError = ELOOP;

// Every byte but the slash and zero is a name of its own here.
int NameErrorCode(std::string_view) { return 0; }

}  // namespace platform::os
