// What the scan's listings saw of the source tree: each file's inode number
// under its path, and which directories' numbers can be trusted, so that a
// copy can tell that the file it opened is the one listed under that name
// and not one swapped in since. Kept by listing.cpp.
//
// Written by the scan alone, on the main thread, before the copy pass
// starts any worker; only read after that, by the pass and the workers.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace platform::posix {

enum class Listed {
    Unknown,  // no trusted listing of the file's directory on its device
    Same,     // listed under path with the identity opened
    Other,    // listed under path, but as another file
};

// What the listing saw at path of the file whose status (from fstat of the
// open file) is opened.
Listed ListedAs(std::string_view path, const struct stat& opened);

// Forgets every listing, for new roots.
void ForgetListedSource();

}  // namespace platform::posix
