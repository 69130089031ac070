// The file creation mask, read once at start-up.
#include "platform/posix/creation_mask.h"

#include <sys/stat.h>

namespace platform::posix {

namespace {

mode_t ReadMask() {
    const mode_t current = umask(0);
    umask(current);
    return current;
}

const mode_t g_creationMask = ReadMask();

}  // namespace

mode_t CreationMask() { return g_creationMask; }

}  // namespace platform::posix
