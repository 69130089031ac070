// The entry a worker copies ahead of the pass.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/posix/copy_ahead.h"
#include "platform/posix/copy_steps.h"
#include "platform/posix/thread_safety.h"

namespace platform::posix {

// With the archive switch, what the workers know of the source files with
// more than one link, by identity as opened: the earliest entry that took
// each up and, once that entry's copy stands complete under its name, the
// copy. A worker copies such a file only as the earliest of its names seen
// yet, and links a later name to that copy; the pass checks each against
// its own first names, which it meets in list order, and does again what
// does not match.
class FirstCopies {
public:
    struct First {
        std::size_t entry = 0;
        bool made = false;  // the copy stands under its name, complete
        struct stat copy {};
        std::string target;
    };
    // Takes up the source file identity for entry: true where no earlier
    // entry has (entry copies it), else false with that entry's record.
    bool Claim(std::uint64_t identity, std::size_t entry, First& first) ZARN_EXCLUDES(mutex_);
    // Entry's copy of identity stands complete at target.
    void Made(std::uint64_t identity, std::size_t entry, const struct stat& copy, const std::string& target)
        ZARN_EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::unordered_map<std::uint64_t, First> firsts_ ZARN_GUARDED_BY(mutex_);
};

// A worker's whole entry: the missing directories, and the copy under its
// name where that is free: created there, or (a large file) copied without a
// name and linked; with the archive switch, a later name of a file another
// worker copied linked to that copy. Anything else is left to the pass.
void CopyEntryAhead(const Creator& creator, Namer& namer, FirstCopies& firsts, std::size_t entry,
                    const std::string& source, const std::string& target, AheadTools& tools,
                    const CopyAhead::Linking& linking, AheadResult& result);

}  // namespace platform::posix
