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

#include "platform/key_set.h"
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

    // The mode a copy of a file with status gets: set-id bits only for the
    // owner's own files.
    mode_t CopyMode(const struct stat& status) const {
        mode_t mode = status.st_mode & 07777;
        if (status.st_uid != user) mode &= static_cast<mode_t>(~S_ISUID);
        if (status.st_gid != group) mode &= static_cast<mode_t>(~S_ISGID);
        return mode;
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

// Why status is no regular file: nothing where it is one.
Error RegularOrWhyNot(const struct stat& status);

// Opens the source file path, name in dir, which was a regular file with
// status byName, and judges what was opened by its own status (opened): a
// regular file, the one the scan listed under that name (or, where the
// listing's numbers tell nothing, the one the name gave), or a copy this
// run wrote there (a destination inside the source), where written holds
// the run's copies. Another process may have swapped anything in
// meanwhile; what is copied is only ever what was checked, and its size,
// mode and times are its own. Nothing, or why not.
Error OpenChecked(int dir, const std::string& name, const std::string& path, const struct stat& byName,
                  const KeySet* written, FileDescriptor& in, struct stat& opened);

// A new file without a name in dir, or -1 where the file system cannot make
// one (errno then tells whether that is all).
int CreateAnonymous(int dir, mode_t mode);

// Fills out, a new file made with the bits created (the plain bits of the
// copy's mode, or none for one made under its own name), with the contents,
// mode and times of in; made receives the copy's identity where it holds
// none yet (a file made under its own name has it from its creation).
Error FillCopy(int in, int out, const struct stat& status, const Creator& creator, std::vector<char>& buffer,
               mode_t created, struct stat& made);

// The benchmark's temporary-name way: the copy of in is written under a
// temporary name and renamed to name only where that is free (EEXIST where
// it is taken, the temporary file gone); before the rename, announce is
// told its identity.
Error CopyUnderTemporaryName(int in, int dir, const std::string& name, const struct stat& status,
                             const Creator& creator, std::vector<char>& buffer, struct stat& made,
                             const std::function<void(const struct stat&)>& announce);

}  // namespace platform::posix
