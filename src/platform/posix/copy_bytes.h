// Copying a file's bytes from one descriptor to another: the kernel's own
// copy where the file systems offer it, a buffer otherwise, and files with
// holes copied so that the holes stay holes.
#pragma once

#include <sys/stat.h>

#include <vector>

#include "platform/posix/error.h"

namespace platform::posix {

// Copies the whole file in, whose status is given, into the empty file out.
Error CopyBytes(int in, int out, const struct stat& status, std::vector<char>& buffer);

}  // namespace platform::posix
