// Whether a directory of the destination is one of the source's, so that
// writing there would change the source.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/posix/beneath.h"

namespace platform::posix {

// Whether the destination directory at directory (at or below the
// destination root), whose identity is device and inode, is one of the
// source's. Told by identity; and where the destination folds letter case,
// by the folded path too.
bool InSource(std::string_view directory, dev_t device, ino_t inode);
// The same for the directory places holds open at directory.
bool InSource(std::string_view directory, Places& places);
// The roots changed: where the source lies is learnt again.
void ForgetWhereTheSourceIs();

}  // namespace platform::posix
