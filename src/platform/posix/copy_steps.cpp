// The steps of one file's copy that the pass and the workers share.
#include "platform/posix/copy_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/posix/copy_bytes.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/own_name.h"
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

Error RegularOrWhyNot(const std::string& path, const struct stat& byName) {
    if (S_ISREG(byName.st_mode)) return {};
    if (S_ISDIR(byName.st_mode)) return Error::Code(EISDIR);
    return Error::Code(ListedAsSpecial(path) ? ENOTSUP : kNoLongerRegular);
}

Error OpenSourceAsSeen(int dir, const std::string& name, FileDescriptor& in) {
    // Even what was put in the name's place since never blocks (a FIFO)
    // nor is followed (a link).
    in = FileDescriptor(openat(dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (in.valid()) return {};
    // A link (ELOOP), a socket or a device without a driver.
    return Error::Code(errno == ELOOP || errno == ENXIO || errno == ENODEV ? kNoLongerRegular : errno);
}

int CreateAnonymous(int dir, mode_t mode) { return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file was written to between the two looks: its size, its
// modification time or its change time moved (a rewrite that keeps the
// size within the file system's time step is not seen), or the second look
// is at another file (the first was at the name, before it was opened).
bool Changed(const struct stat& before, const struct stat& after) {
    return before.st_size != after.st_size || !SameTime(before.st_mtim, after.st_mtim) ||
           !SameTime(before.st_ctim, after.st_ctim) || before.st_dev != after.st_dev || before.st_ino != after.st_ino;
}

// Reads of a file that keeps changing: the first and two more.
constexpr int kReads = 3;

// Copies the contents of in to out until a read finds in as it was before
// (FillCopy). Where status is not proven in's own, the copy proves it before
// anything but the kernel's copy reads in (CopyBytes): a file that is not
// regular fails, another file than the name showed is copied from the start
// as the file it is.
Error ReadUnchanged(int in, int out, struct stat& status, bool proven, std::vector<char>& buffer) {
    struct Look {
        int in;
        struct stat& status;
        bool another;
    } look{in, status, false};
    // One pointer caught, so that no copy allocates for it.
    const std::function<Error()> prove = [&look] {
        struct stat opened {};
        if (fstat(look.in, &opened) != 0) return Error::FromErrno();
        if (!S_ISREG(opened.st_mode)) return Error::Code(S_ISDIR(opened.st_mode) ? EISDIR : kNoLongerRegular);
        look.another = Changed(look.status, opened);
        look.status = opened;
        return Error::Code(look.another ? ECANCELED : 0);
    };
    for (int read = 1;;) {
        if (const Error error = CopyBytes(in, out, status, buffer, proven ? nullptr : &prove)) {
            // Asked before anything was written or read: nothing to undo.
            if (!std::exchange(look.another, false)) return error;
            proven = true;
            continue;
        }
        proven = true;
        struct stat after {};
        if (fstat(in, &after) != 0) return Error::FromErrno();
        if (!Changed(status, after)) {
            // The links are the file's as read, whatever the look before
            // saw: hard links are matched by them.
            status.st_nlink = after.st_nlink;
            return {};
        }
        if (read++ == kReads) return Error::Code(kChangedWhileRead);
        status = after;
        if (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) < 0 || lseek(in, 0, SEEK_SET) < 0) {
            return Error::FromErrno();
        }
    }
}

}  // namespace

Error FillCopy(int in, int out, struct stat& status, bool proven, const Creator& creator, std::vector<char>& buffer,
               mode_t created, struct stat& made, Unkept& unkept) {
    if (const Error error = ReadUnchanged(in, out, status, proven, buffer)) return error;
    // The creation mask, special bits or a file made without bits need one
    // more call to set the mode exactly; after the last write, which takes
    // the set-user-ID and set-group-ID bits away from anyone without the
    // privilege to keep them. A file system that cannot hold the bits (FAT,
    // or set-ID bits on exFAT) keeps what it can: the contents arriving
    // whole is what the copy is for. With the archive switch the owner
    // comes first, as a change of owner takes set-ID bits and file
    // capabilities away, then the attributes and ACLs.
    struct stat owner {};
    owner.st_uid = creator.user;
    owner.st_gid = creator.group;
    if (creator.archive) {
        KeepOwner(Node{out}, status, owner, unkept);
        if (KeepAttributes(Node{in}, Node{out}, buffer, unkept)) created = S_IRUSR | S_IWUSR;
    }
    const mode_t mode = creator.archive ? Creator::ArchiveMode(status, owner) : creator.CopyMode(status);
    if ((created & ~creator.mask) != mode && fchmod(out, mode) != 0) {
        if (!CannotHold(errno) || (fchmod(out, mode & 0777) != 0 && !CannotHold(errno))) return Error::FromErrno();
    }
    // The time last: only a complete copy carries the source's time.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(out, times) != 0 && !CannotHold(errno)) return Error::FromErrno();
    return Error::Unless(made.st_ino != 0 || fstat(out, &made) == 0);
}

Error RemoveIfStill(int dir, const std::string& name, const struct stat& made) {
    struct stat standing {};
    if (fstatat(dir, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) return Error::Unless(errno == ENOENT);
    if (standing.st_dev != made.st_dev || standing.st_ino != made.st_ino ||
        (standing.st_mode & S_IFMT) != (made.st_mode & S_IFMT)) {
        return {};
    }
    return Error::Unless(unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT);
}

Error Flushed(int out) {
    // Every close of a descriptor asks the file system to flush; a
    // duplicate's close asks it while the file stays open.
    const int duplicate = fcntl(out, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return Error::FromErrno();
    return Error::Unless(close(duplicate) == 0);
}

Error CopyIntoNew(int in, struct stat& status, bool proven, int dir, const std::string& name, const Creator& creator,
                  std::vector<char>& buffer, CreationListener& listener, NewCopy& copy) {
    copy.stage = NewCopy::Stage::Named;
    if (status.st_size <= creator.ownNameAtMost && creator.way == NewFileWay::TemporaryName) {
        const Error error =
            CopyUnderTemporaryName(in, dir, name, status, proven, creator, buffer, copy.made, copy.unkept,
                                   [&](const struct stat& made) { listener.Created(made); });
        if (!error) return {};
        listener.Gone();
        if (!error.Is(EEXIST)) return error;
    } else if (status.st_size <= creator.ownNameAtMost) {
        OwnNameFile created;
        listener.Creating();
        const Error error = created.Create(dir, name);
        if (!error) {
            listener.Created(created.Made());
            copy.made = created.Made();
            Error failed = FillCopy(in, created.get(), status, proven, creator, buffer, 0, copy.made, copy.unkept);
            // Closed, and the close checked, before the copy counts.
            if (!failed) failed = created.Keep();
            if (!failed) return {};
            created.Remove();  // gone before the pass may take the name for another file
            listener.Gone();
            return failed;
        }
        listener.Gone();
        if (!error.Is(EEXIST)) return error;
    }
    // A taken name or a large file: copied without a name and named only
    // once complete, so that a failed copy never leaves a partial or
    // damaged file under the name.
    const mode_t bits = creator.CopyMode(status) & 0777;
    copy.made = {};
    copy.nameless = FileDescriptor(creator.canNameAnonymous ? CreateAnonymous(dir, bits) : -1);
    if (!copy.nameless.valid()) {
        if (creator.canNameAnonymous && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return Error::FromErrno();
        }
        copy.stage = NewCopy::Stage::NoNameless;
        return {};
    }
    copy.stage = NewCopy::Stage::Nameless;
    if (const Error error =
            FillCopy(in, copy.nameless.get(), status, proven, creator, buffer, bits, copy.made, copy.unkept)) {
        return error;
    }
    return Flushed(copy.nameless.get());
}

// The benchmark's temporary-name way: the copy of in is written under a
// temporary name and renamed to name only where that is free (EEXIST where
// it is taken, the temporary file gone); before the rename, announce is
// told its identity.
Error CopyUnderTemporaryName(int in, int dir, const std::string& name, struct stat& status, bool proven,
                             const Creator& creator, std::vector<char>& buffer, struct stat& made, Unkept& unkept,
                             const std::function<void(const struct stat&)>& announce) {
    FileDescriptor out;
    TemporaryName temporary = TemporaryName::Make(dir, [&](const char* free) {
        out = FileDescriptor(openat(dir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
        return Error::Unless(out.valid());
    });
    if (temporary.empty()) return Error::FromErrno();
    if (const Error error = FillCopy(in, out.get(), status, proven, creator, buffer, 0, made, unkept)) {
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
