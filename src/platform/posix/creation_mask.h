// The process's file creation mask, as it was at start-up.
#pragma once

#include <sys/types.h>

namespace platform::posix {

// Read once before main, while no other thread runs: reading the mask sets
// it, for a moment, to 0 for the whole process.
mode_t CreationMask();

}  // namespace platform::posix
