// The native command line and ZARNCOPY_JOBS, read once at start-up, for the
// files of this folder.
#pragma once

#include "platform/options.h"

namespace platform::posix {

// Parses the arguments main received, and checks ZARNCOPY_JOBS for a copy.
void ReadCommandLine(int argc, char** argv);
const Options& CommandLine();

// How many copies run side by side: ZARNCOPY_JOBS, else one for each
// processor online, at most 8.
unsigned JobCount();

}  // namespace platform::posix
