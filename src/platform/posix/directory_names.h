// The names a directory holds, read straight from its descriptor: no
// stream to set up, no name copied that the caller does not keep.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

// Hands each name in the directory dir, opened afresh (so read from its
// start), to take, "." and ".." left out; false with errno.
template <typename Take>
bool EachName(int dir, Take take) {
    alignas(8) char buffer[32768];
    for (ssize_t got; (got = getdents64(dir, buffer, sizeof buffer)) != 0;) {
        if (got < 0) return false;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") take(name);
        }
    }
    return true;
}

// The names in the directory dir, opened afresh, sorted; false with errno.
inline bool SortedNames(int dir, std::vector<std::string>& names) {
    if (!EachName(dir, [&names](std::string_view name) { names.emplace_back(name); })) return false;
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace platform::posix
