// What the scan's listings saw of the source tree that a copy must know
// again: which entries were special files (FIFOs, sockets, devices) and of
// which type, so that such an entry is never opened, whatever stands under
// its name when its turn comes, and is made anew as the type listed. Everything else is judged by what its name holds
// then. Kept by listing.cpp.
//
// Written by the scan alone, on the main thread, before the copy pass
// starts any worker; only read after that, by the pass and the workers.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace platform::posix {

// The type (S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK) the scan listed path as,
// or 0 where it listed no special file there.
mode_t ListedSpecialType(std::string_view path);
// Whether the scan listed path as a special file.
bool ListedAsSpecial(std::string_view path);

// Forgets every listing, for new roots.
void ForgetListedSource();

}  // namespace platform::posix
