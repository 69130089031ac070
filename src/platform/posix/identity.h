// A file's identity, its device and inode, as one key.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/key_set.h"

namespace platform::posix {

inline std::uint64_t IdentityOf(const struct stat& status) {
    return KeyOfPair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

}  // namespace platform::posix
