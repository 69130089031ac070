// The entry a worker copies ahead of the pass.
#pragma once

#include <cstddef>
#include <string>

#include "platform/posix/copy_ahead.h"
#include "platform/posix/copy_steps.h"

namespace platform::posix {

// A worker's whole entry: the missing directories, and the copy under its
// name where that is free: created there, or (a large file) copied without a
// name and linked. Anything else is left to the pass.
void CopyEntryAhead(const Creator& creator, Namer& namer, std::size_t entry, const std::string& source,
                    const std::string& target, AheadTools& tools, const CopyAhead::Linking& linking,
                    AheadResult& result);

}  // namespace platform::posix
