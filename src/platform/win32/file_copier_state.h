// What the Win32 file copier keeps for the whole run, shared by its copies
// and the mirror's removals, which must never take away what a copy wrote.
#pragma once

#include <cstdint>
#include <string>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/win32/listed_directory.h"

namespace platform::os {

struct FileCopier::State {
    // What this run has written, by folded name below the destination root:
    // two source names that differ only in letter case (from a case-sensitive
    // folder or share), or a name and another's short alias, lead to one
    // destination, and the later one must not replace the earlier.
    KeySet written;
    std::uint32_t temporaries = 0;
    // For the update switch: the source and destination directories in hand.
    ListedDirectory sources;
    ListedDirectory targets;

    bool Replace(const std::string& source, const std::string& target);
};

}  // namespace platform::os
