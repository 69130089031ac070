// The steps of one file's copy that the pass and the workers share.
#include "platform/posix/copy_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/copy_bytes.h"
#include "platform/posix/identity.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/temporary_name.h"

namespace platform::posix {

NewFileWay ChosenWay() {
#ifdef ZARN_BENCH_WAYS
    const char* way = std::getenv("ZARNCOPY_BENCH_WAY");
    const std::string chosen = way != nullptr ? way : "";
    if (chosen == "nameless") return NewFileWay::Nameless;
    if (chosen == "temporary") return NewFileWay::TemporaryName;
#endif
    return NewFileWay::OwnName;
}

Error RegularOrWhyNot(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return {};
    return Error::Code(S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP);
}

namespace {

int OpenSource(int dir, const std::string& name) {
    // Only a name that was a regular file is opened, and even what was put
    // in its place since never blocks (a FIFO) nor is followed (a link).
    return openat(dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the open file fd is the root of a mount: a file mounted over a
// listed name, whose number no listing shows and which no rename can bring.
bool MountRoot(int fd) {
    struct statx status {};
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) == 0 &&
           (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

// Opens the source file path, name in dir, which was a regular file with
// status byName, and judges what was opened by its own status (opened): a
// regular file, the one the scan listed under that name (or, where the
// listing's numbers tell nothing, the one the name gave), or a copy this
// run wrote there (a destination inside the source), where written holds
// the run's copies. Another process may have swapped anything in
// meanwhile; what is copied is only ever what was checked, and its size,
// mode and times are its own. Nothing, or why not.
Error OpenChecked(int dir, const std::string& name, const std::string& path, const struct stat& byName,
                  const KeySet* written, FileDescriptor& in, struct stat& opened) {
    in = FileDescriptor(OpenSource(dir, name));
    // A link (ELOOP), a socket or a device without a driver put in its place.
    if (!in.valid()) return Error::Code(errno == ELOOP || errno == ENXIO || errno == ENODEV ? ENOTSUP : errno);
    if (fstat(in.get(), &opened) != 0) return Error::FromErrno();
    if (!S_ISREG(opened.st_mode)) return Error::Code(ENOTSUP);
    const bool asNamed = opened.st_dev == byName.st_dev && opened.st_ino == byName.st_ino;
    switch (posix::ListedAs(path, opened)) {
        case posix::Listed::Same: return {};
        case posix::Listed::Unknown: return Error::Code(asNamed ? 0 : ENOTSUP);
        case posix::Listed::Other: break;
    }
    const bool ownCopy = written != nullptr && written->Contains(IdentityOf(opened));
    return Error::Code(asNamed && (ownCopy || MountRoot(in.get())) ? 0 : ENOTSUP);
}

// A new file without a name in dir, or -1 where the file system cannot make
// one (errno then tells whether that is all).
int CreateAnonymous(int dir, mode_t mode) { return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }

// Fills out, a new file made with the bits created (the plain bits of the
// copy's mode, or none for one made under its own name), with the contents,
// mode and times of in; made receives the copy's identity where it holds
// none yet (a file made under its own name has it from its creation).
Error FillCopy(int in, int out, const struct stat& status, const Creator& creator, std::vector<char>& buffer,
               mode_t created, struct stat& made) {
    if (const Error error = CopyBytes(in, out, status, buffer)) return error;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(out, times) != 0) return Error::FromErrno();
    // The creation mask, special bits or a file made without bits need one
    // more call to set the mode exactly; after the last write, which takes
    // the set-user-ID and set-group-ID bits away from anyone without the
    // privilege to keep them. Last of all, so that a file under its own name
    // with any bits is complete.
    const mode_t mode = creator.CopyMode(status);
    if ((created & ~creator.mask) != mode && fchmod(out, mode) != 0) return Error::FromErrno();
    return Error::Unless(made.st_ino != 0 || fstat(out, &made) == 0);
}

// The benchmark's temporary-name way: the copy of in is written under a
// temporary name and renamed to name only where that is free (EEXIST where
// it is taken, the temporary file gone); before the rename, announce is
// told its identity.
Error CopyUnderTemporaryName(int in, int dir, const std::string& name, const struct stat& status,
                             const Creator& creator, std::vector<char>& buffer, struct stat& made,
                             const std::function<void(const struct stat&)>& announce) {
    FileDescriptor out;
    TemporaryName temporary = TemporaryName::Make(dir, [&](const char* free) {
        out = FileDescriptor(openat(dir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
        return Error::Unless(out.valid());
    });
    if (temporary.empty()) return Error::FromErrno();
    if (const Error error = FillCopy(in, out.get(), status, creator, buffer, 0, made)) {
        return FirstFailure(error, temporary.Discard());
    }
    if (!out.Close()) return FirstFailure(Error::FromErrno(), temporary.Discard());
    announce(made);
    const Error error = temporary.KeepAsNew(name);
    if (!error) return {};
    // A temporary file that stays would go unnoticed: its failed removal is
    // the failure, ahead of the taken name the caller would go on from.
    if (const Error discarded = temporary.Discard()) return discarded;
    // Copied again for a rename over the name: from the start.
    if (error.Is(EEXIST) && lseek(in, 0, SEEK_SET) != 0) return Error::FromErrno();
    return error;
}

}  // namespace platform::posix
