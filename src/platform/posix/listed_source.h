// What the scan's listings saw of the source tree that a copy must know
// again: which entries were special files (FIFOs, sockets, devices), so
// that such an entry is never opened, whatever stands under its name when
// its turn comes. Everything else is judged by what its name holds then.
// Kept by listing.cpp.
//
// Written by the scan alone, on the main thread, before the copy pass
// starts any worker; only read after that, by the pass and the workers.
#pragma once

#include <string_view>

namespace platform::posix {

// Whether the scan listed path as a special file.
bool ListedAsSpecial(std::string_view path);

// Forgets every listing, for new roots.
void ForgetListedSource();

}  // namespace platform::posix
