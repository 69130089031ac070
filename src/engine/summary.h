// The summary line that ends a copy run, in one place for every kind of run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarnCopyBase {

// What a run counted. A middle count is present only where its switch was
// given, so that a run without it prints the same line as ever.
struct RunCounts {
    std::int32_t copied = 0;               // copied, or in a dry run to copy
    std::optional<std::int32_t> upToDate;  // with the update switch
    std::optional<std::int32_t> removed;   // with mirror: removed, or to remove
    std::int32_t errors = 0;
};

// "N files copied; K up to date; D removed; M errors."; a dry run says what
// it would do: "N files to copy; K up to date; D to remove; M errors."
std::string SummaryLine(const RunCounts& counts, bool dryRun);

}  // namespace zarnCopyBase
