// A new file created under its own, free name and written there: one trip
// through the file system's bookkeeping where a file without a name and its
// link take two. It has no permission bits until its bytes are complete, and
// it goes again unless kept: only while the name still holds the very file
// created, so that nothing another process put there since is removed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/descriptor.h"
#include "platform/posix/error.h"

namespace platform::posix {

class OwnNameFile {
public:
    OwnNameFile() = default;
    OwnNameFile(const OwnNameFile&) = delete;
    OwnNameFile& operator=(const OwnNameFile&) = delete;
    ~OwnNameFile() { Remove(); }

    // Creates name in dir, exclusively and without following a link:
    // nothing, or why not (EEXIST where the name is taken, which is left as
    // it was).
    Error Create(int dir, const std::string& name);
    int get() const { return file_.get(); }
    // The device and inode of the file created.
    const struct stat& Made() const { return made_; }
    // The file is complete: it stays. Closes it; nothing, or why not (the
    // file then goes after all).
    Error Keep();
    // Removes the file while the name still holds it; errno kept.
    void Remove();

private:
    FileDescriptor file_;
    int dir_ = -1;
    std::string name_;
    struct stat made_ {};
};

}  // namespace platform::posix
