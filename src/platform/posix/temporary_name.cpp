// Temporary names beside a destination.
#include "platform/posix/temporary_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/descriptor.h"

namespace platform::posix {

namespace {

// Shared by every Make call in the process and atomic, so concurrent calls never get the same
// serial; the process id in the prefix keeps two processes apart as well.
std::atomic<unsigned long> g_serial{0};
// A file system that calls every name taken must not keep the run here.
constexpr int kMostTries = 1000;

}  // namespace

TemporaryName::TemporaryName(TemporaryName&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      device_(other.device_),
      inode_(other.inode_),
      type_(other.type_) {
    // An emptied name means the moved-from object's destructor and Discard leave the file alone;
    // only the new owner removes it.
    other.name_.clear();
}

TemporaryName& TemporaryName::operator=(TemporaryName&& other) noexcept {
    if (this != &other) {
        // The current temporary moves into old, whose destructor at the end of this block removes
        // it if still held, so assigning over a live one leaves nothing behind.
        TemporaryName old(std::move(*this));
        dir_ = other.dir_;
        name_ = std::move(other.name_);
        device_ = other.device_;
        inode_ = other.inode_;
        type_ = other.type_;
        other.name_.clear();
    }
    return *this;
}

TemporaryName::~TemporaryName() {
    if (!name_.empty()) {
        // Saves errno and puts it back, so a removal during unwinding does not change the error a
        // caller is about to read.
        ErrnoKeeper keep;
        (void)RemoveIfMade();
    }
}

TemporaryName TemporaryName::Make(int dir, const std::function<Error(const char* name)>& make) {
    // Built once per process. Each try appends the next serial, so the seventh name handed out
    // ends in "7".
    static const std::string prefix = ".zarncopy-" + std::to_string(getpid()) + "-";
    TemporaryName made;
    for (int tries = 0; tries < kMostTries; ++tries) {
        std::string name = prefix + std::to_string(++g_serial);
        const Error error = make(name.c_str());
        if (!error) {
            made.dir_ = dir;
            made.name_ = std::move(name);
            struct stat status {};
            // Without its identity it could not be told apart later: it goes.
            if (fstatat(dir, made.name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                const ErrnoKeeper keep;
                unlinkat(dir, made.name_.c_str(), 0);
                made.name_.clear();
                return made;
            }
            made.device_ = status.st_dev;
            made.inode_ = status.st_ino;
            made.type_ = status.st_mode & S_IFMT;
            return made;
        }
        // Only EEXIST means the name was taken and another is worth trying; any other failure ends
        // the search at once, with make's code in errno.
        if (!error.Is(EEXIST)) {
            errno = error.code();
            return made;
        }
    }
    errno = EEXIST;
    return made;
}

Error TemporaryName::KeepAs(const std::string& name) {
    // On success the temporary name no longer exists, and clearing it keeps the destructor from
    // removing the kept file.
    if (renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) return Error::FromErrno();
    name_.clear();
    return {};
}

Error TemporaryName::KeepAsNew(const std::string& name) {
    // RENAME_NOREPLACE makes the call fail with EEXIST instead of replacing an existing entry.
    if (renameat2(dir_, name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) != 0) return Error::FromErrno();
    name_.clear();
    return {};
}

Error TemporaryName::RemoveIfMade() const {
    struct stat standing {};
    if (fstatat(dir_, name_.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) {
        // Already gone counts as removed; any other stat failure is returned.
        return Error::Unless(errno == ENOENT);
    }
    // Device, inode and file type must all match what Make recorded. A mismatch is not an error:
    // something else now carries the name.
    if (standing.st_dev != device_ || standing.st_ino != inode_ || (standing.st_mode & S_IFMT) != type_) {
        return {};  // not ours: it stays
    }
    // ENOENT here means it vanished between the check and the unlink, which also counts as
    // removed.
    return Error::Unless(unlinkat(dir_, name_.c_str(), 0) == 0 || errno == ENOENT);
}

Error TemporaryName::Discard() {
    if (name_.empty()) return {};
    const Error error = RemoveIfMade();
    // Cleared even when removal failed, so the destructor does not try again.
    name_.clear();
    return error;
}

}  // namespace platform::posix
