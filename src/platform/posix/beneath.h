// Paths below the run's two roots, resolved from the roots' descriptors
// without following any link: a link inside the destination never leads a
// write elsewhere, and a source directory swapped for a link is never
// entered. The roots themselves, and the paths up to them, are taken as
// given, links included.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/descriptor.h"

namespace platform::posix {

class Root {
public:
    // text ends with the delimiter; an empty text puts nothing below it.
    void Set(std::string text);
    const std::string& Text() const { return text_; }
    // Whether path lies strictly below the root; relative gets the rest.
    bool Below(std::string_view path, std::string_view& relative) const;
    // The root directory, opened on first use; -1 with errno when it cannot
    // be opened (yet). Safe to call from any thread.
    int Descriptor();

private:
    std::string text_;
    std::mutex mutex_;
    std::atomic<int> fd_{-1};
};

Root& SourceTree();
Root& DestinationTree();

// A directory text with its trailing delimiter, as the roots are written.
inline std::string WithDelimiter(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + '/';
}

// The names of relative, a path below a directory, with "." and ".." worked
// out as written (below the roots no link is followed, so that is where they
// lead); false when ".." climbs above the directory.
bool NormalNames(std::string_view relative, std::vector<std::string>& names);

// Opens relative, a path below dir without a leading delimiter, following
// no link on the way nor at its end (ELOOP where one stands) and never
// leaving dir (EXDEV). flags as for open; empty relative opens dir itself.
int OpenBeneath(int dir, std::string_view relative, int flags, mode_t mode = 0);
// The same one name at a time, as kernels without openat2 need it.
int OpenBeneathByWalk(int dir, std::string_view relative, int flags, mode_t mode = 0);

// The directory that holds a path and the path's last name: below the root
// opened as OpenBeneath does, anywhere else by the path as given. The last
// directory asked for stays open, as the files of a directory come together.
class Places {
public:
    explicit Places(Root& root) : root_(root) {}
    // The directory's descriptor (valid until the next call) and name, or
    // -1 with errno.
    int DirectoryOf(const std::string& path, std::string& name);
    // The descriptor of directory (a path ending with the delimiter, or
    // without), or -1 with errno; valid until the next call.
    int Directory(std::string_view directory);
    // The identity of the directory last opened, from one fstat.
    bool Identity(dev_t& device, ino_t& inode);
    // Forgets the open directory, which may have changed its name.
    void Forget();

private:
    Root& root_;
    std::string open_;  // the directory held, as asked for
    FileDescriptor fd_;
    bool held_ = false;
    bool known_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace platform::posix
