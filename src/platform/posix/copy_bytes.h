// Copying a file's bytes from one descriptor to another: the kernel's own
// copy where the file systems offer it, a buffer otherwise, and files with
// holes copied so that the holes stay holes.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <vector>

#include "platform/posix/error.h"

namespace platform::posix {

// Copies the whole file in, whose status is given, into the empty file out.
// Where that status is not yet known to be in's own (taken by its name
// before it was opened), prove is given: nothing reads in before it has
// answered but the kernel's copy, which refuses anything but a regular file,
// so that nothing put in the name's place (a FIFO, a device) is ever read.
// It is asked at most once, before anything is written; its failure ends
// the copy.
Error CopyBytes(int in, int out, const struct stat& status, std::vector<char>& buffer,
                const std::function<Error()>* prove = nullptr);

// While it lives, the byte copies on the calling thread end early, failing
// with ECANCELED, once giveUp says so; it is asked between steps (at most a
// few megabytes apart), so that a stop ends a large file a worker would
// finish only for the undo to remove it.
class GiveUpWhen {
public:
    explicit GiveUpWhen(std::function<bool()> giveUp);
    ~GiveUpWhen();
    GiveUpWhen(const GiveUpWhen&) = delete;
    GiveUpWhen& operator=(const GiveUpWhen&) = delete;

private:
    std::function<bool()> giveUp_;
    const std::function<bool()>* outer_;
};

}  // namespace platform::posix
