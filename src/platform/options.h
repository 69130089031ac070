// The command line as POSIX programs read theirs: options anywhere, bundled
// short options, long options, "--" ending them, and exactly two operands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/cmdline.h"

namespace platform {

struct Options {
    // Copy, Usage, Version, or Refused with the problem in one line.
    Request request = Request::Copy;
    std::string problem;
    std::vector<std::string> operands;  // SOURCE and DEST for a copy
    bool recurse = false;
    bool keepGoing = false;
    bool quiet = false;    // no progress line, no summary
    bool verbose = false;  // each file copied listed
    bool update = false;   // files that are up to date left alone
    bool dryRun = false;   // what a run would copy listed; nothing changed
    std::vector<std::string> excludes;      // leave-out patterns, in order
    std::vector<std::string> excludeFiles;  // files of leave-out patterns, unread
    bool archive = false;                   // owners, hard links, extended attributes and ACLs kept too
    bool sync = false;                      // everything written on stable storage before the run ends
    bool mirror = false;                    // what the source lacks removed from the destination
    long long maxRemovals = -1;             // the most removals a run may make; -1: no cap
};

// Options are taken in order: the first unknown one refuses the command line,
// the first request for the usage text or the version answers it; only then
// are the operands counted.
Options ParseOptions(const std::vector<std::string>& arguments);

// The workers' number as ZARNCOPY_JOBS gives it: a whole number from 1 to
// kMaxJobs, digits only. False for anything else, with the problem in one line.
inline constexpr unsigned kMaxJobs = 64;
bool ParseJobCount(std::string_view text, unsigned& jobs, std::string& problem);

}  // namespace platform
