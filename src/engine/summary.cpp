/*
 * Builds the closing line from the counts, adding the up-to-date and removed parts only when their
 * optional counts hold a value.
 */
#include "engine/summary.h"

namespace zarnCopyBase {

std::string SummaryLine(const RunCounts& counts, bool dryRun) {
    std::string line = std::to_string(counts.copied) + (dryRun ? " files to copy; " : " files copied; ");
    if (counts.upToDate) line += std::to_string(*counts.upToDate) + " up to date; ";
    if (counts.removed) line += std::to_string(*counts.removed) + (dryRun ? " to remove; " : " removed; ");
    return line + std::to_string(counts.errors) + " errors.";
}

}  // namespace zarnCopyBase
