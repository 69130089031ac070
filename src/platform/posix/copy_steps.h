// The steps of one file's copy that the pass and the workers share: what
// the process may give a copy, the naming of a file without a name, the
// checked opening of the source, and the filling of the copy.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/archive.h"
#include "platform/posix/command_line.h"
#include "platform/posix/creation_mask.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/error.h"

namespace platform::posix {

// The largest new file created and written under its own name. Small files
// gain by one create where a file without a name and its link take two;
// over a megabyte the copy dwarfs that saving (measured: microseconds a
// file against 0.4 ms a megabyte), and a nameless file keeps a kill from
// leaving a large partial file under a real name.
constexpr off_t kOwnNameAtMost = off_t{1} << 20;

// How new files up to that size are made where their name is free. A
// benchmark build (ZARN_BENCH_WAYS) takes the way from ZARNCOPY_BENCH_WAY,
// so that they can be measured side by side; any other build creates them
// under their own name.
enum class NewFileWay { OwnName, TemporaryName, Nameless };

NewFileWay ChosenWay();

// What every copy of the run needs to know of the process; read only, so
// that the workers may share it.
struct Creator {
    const uid_t user = geteuid();
    const gid_t group = getegid();
    const mode_t mask = CreationMask();
    // A file without a name is named through /proc.
    const bool canNameAnonymous = access("/proc/self/fd", X_OK) == 0;
    const NewFileWay way = ChosenWay();
    // New files up to this size are created under their own name (see
    // kOwnNameAtMost); larger ones are copied without a name and linked.
    const off_t ownNameAtMost = way == NewFileWay::Nameless ? -1 : kOwnNameAtMost;
    // The archive switch: owners, extended attributes, ACLs and hard links too.
    const bool archive = CommandLine().archive;
    // Everything written on stable storage before the run ends.
    const bool sync = CommandLine().sync;

    // The mode a copy of a file with status gets: set-id bits only for the
    // owner's own files.
    mode_t CopyMode(const struct stat& status) const {
        mode_t mode = status.st_mode & 07777;
        if (status.st_uid != user) mode &= static_cast<mode_t>(~S_ISUID);
        if (status.st_gid != group) mode &= static_cast<mode_t>(~S_ISGID);
        return mode;
    }
    // With the archive switch, for a copy given the owner and group in
    // owner: set-ID bits only where it has both of the source's, as a copy
    // that could not keep its owner must not keep a privilege of another's.
    static mode_t ArchiveMode(const struct stat& status, const struct stat& owner) {
        const bool same = status.st_uid == owner.st_uid && status.st_gid == owner.st_gid;
        return status.st_mode & (same ? 07777 : 01777);
    }
};

// Gives a finished file without a name a name. Linking the descriptor itself
// is quickest but takes a privilege; the first refusal settles it.
class Namer {
public:
    Error Link(int fd, int dir, const char* name) {
        if (byDescriptor_.load(std::memory_order_relaxed)) {
            if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return {};
            if (errno != ENOENT && errno != EPERM) return Error::FromErrno();
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) != 0) return Error::FromErrno();
        byDescriptor_.store(false, std::memory_order_relaxed);
        return {};
    }

private:
    std::atomic<bool> byDescriptor_{true};
};

// Whether the entry listed at path, whose name now holds byName (not
// followed), is a regular file to open: nothing, or why not. A special file
// the scan listed is never opened; one that something else replaced since
// is reported as no longer a regular file.
Error RegularOrWhyNot(const std::string& path, const struct stat& byName);

// Opens the source file name in dir (a directory of the source, opened
// beneath its root), without following a link and without blocking. The
// caller's look at the name a moment before (a regular file) stands for
// what was opened, not yet proven: FillCopy proves it on the way, and a
// regular file is copied as it is now, whatever the listing saw under that
// name (a file saved since, renamed over the old name, is copied as the new
// one). Anything else is no longer a regular file.
Error OpenSourceAsSeen(int dir, const std::string& name, FileDescriptor& in);

// A new file without a name in dir, or -1 where the file system cannot make
// one (errno then tells whether that is all).
int CreateAnonymous(int dir, mode_t mode);

// Fills out, a new file made with the bits created (the plain bits of the
// copy's mode, or none for one made under its own name), with the contents,
// mode and times of in, whose status is given (proven where it was asked of
// in itself, else taken from in's name before it was opened; then it is
// proven before in is read by anything but the kernel's copy, and compared
// by identity after the read), and with the archive switch
// its owner and attributes (what the destination could not hold in
// unkept): the time last, so that a copy cut short anywhere never has the
// source's time. A source whose size
// or times changed while it was read is read again, up to twice more, and
// status becomes what was read; then it is kChangedWhileRead. Either way
// status ends with the link count of the file read. made receives
// the copy's identity where it holds none yet (a file made under its own
// name has it from its creation).
Error FillCopy(int in, int out, struct stat& status, bool proven, const Creator& creator, std::vector<char>& buffer,
               mode_t created, struct stat& made, Unkept& unkept);

// Whether everything written to out has reached its file system as far as
// a close would tell (a network or FUSE file system reports a failed
// write-back there), asked while out stays open: a file without a name
// needs its descriptor to get one, and must not get it before this.
Error Flushed(int out);

// Removes name in dir while it still holds what was made there (its
// device, inode and kind; numbers freed meanwhile are given again):
// nothing, or why not. Something else in its place stays.
Error RemoveIfStill(int dir, const std::string& name, const struct stat& made);

// Told of each file the copy creates under its final name, and of its end
// there: the workers tell the pass, which must not take such a name for
// another file meanwhile. The pass itself tells nobody.
class CreationListener {
public:
    virtual void Creating() {}
    virtual void Created(const struct stat&) {}
    // The file is gone again (or was never made).
    virtual void Gone() {}

protected:
    ~CreationListener() = default;
};

// A complete copy in a destination directory: standing under its final
// name, or without a name, flushed, for the caller to name (and close,
// checked); or not begun, where the file system makes no file without a
// name and the name was taken or the file large.
struct NewCopy {
    enum class Stage { Named, Nameless, NoNameless } stage = Stage::Named;
    FileDescriptor nameless;
    struct stat made {};
    Unkept unkept;
};

// Copies the open regular file in (status and proven, as for FillCopy) into a new
// file for name in dir: created under name itself where that is free and
// the file small, else without a name. The one way every regular file is copied, by the pass and by
// the workers alike.
Error CopyIntoNew(int in, struct stat& status, bool proven, int dir, const std::string& name, const Creator& creator,
                  std::vector<char>& buffer, CreationListener& listener, NewCopy& copy);

// The benchmark's temporary-name way: the copy of in is written under a
// temporary name and renamed to name only where that is free (EEXIST where
// it is taken, the temporary file gone); before the rename, announce is
// told its identity.
Error CopyUnderTemporaryName(int in, int dir, const std::string& name, struct stat& status, bool proven,
                             const Creator& creator, std::vector<char>& buffer, struct stat& made, Unkept& unkept,
                             const std::function<void(const struct stat&)>& announce);

}  // namespace platform::posix
