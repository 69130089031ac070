// Signals that ask the run to end, and the file size limit.
#pragma once

namespace platform::posix {

// SIGINT, SIGTERM and SIGHUP end the run at the next entry, so that no
// temporary name is left and the summary is written; a file over the size
// limit fails with EFBIG (reported) instead of killing the process.
void InstallStopHandlers();

}  // namespace platform::posix
