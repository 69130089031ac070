#include "platform/posix/own_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::posix {

Error OwnNameFile::Create(int dir, const std::string& name) {
    Remove();
    name_ = name;  // before the file stands, so that nothing after it can fail
    file_ = FileDescriptor(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!file_.valid()) {
        name_.clear();
        return Error::FromErrno();
    }
    dir_ = dir;
    if (fstat(file_.get(), &made_) != 0) {
        const Error error = Error::FromErrno();
        // Without its identity the name could not be checked later: it
        // goes at once.
        unlinkat(dir, name_.c_str(), 0);
        file_ = FileDescriptor();
        dir_ = -1;
        name_.clear();
        return error;
    }
    return {};
}

Error OwnNameFile::Keep() {
    if (!file_.valid()) return Error::Code(EBADF);
    if (!file_.Close()) {
        const Error error = Error::FromErrno();
        Remove();
        return error;
    }
    dir_ = -1;
    name_.clear();
    return {};
}

void OwnNameFile::Remove() {
    if (dir_ < 0) return;
    const ErrnoKeeper keeper;
    struct stat standing {};
    if (fstatat(dir_, name_.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 && standing.st_dev == made_.st_dev &&
        standing.st_ino == made_.st_ino) {
        unlinkat(dir_, name_.c_str(), 0);
    }
    file_ = FileDescriptor();
    dir_ = -1;
    name_.clear();
}

}  // namespace platform::posix
