// The standard streams on POSIX: open, write, and the codes of their failures.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/progress.h"

namespace platform::os {

// Failures carry errno, so that their reports give the C library's text.
int OpenStandardOutput(bool& isCharDevice) {
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1) return EBADF;
    isCharDevice = isatty(STDOUT_FILENO) != 0;
    return 0;
}

int WriteStandardOutput(const char* data, std::size_t size) {
    // Standard output may be the same terminal as the progress line.
    const posix::progress::Hidden hidden;
    return posix::WriteAll(STDOUT_FILENO, data, size).code();
}

// Signal-safe: a fault handler may write the last-chance report.
void WriteStandardError(std::string_view text) {
    posix::progress::EraseForReport();
    // The last word: nowhere left to tell that it failed.
    (void)posix::WriteAll(STDERR_FILENO, text.data(), text.size());
}

void WriteStandardErrorLine(std::string_view text) {
    // The progress line steps aside and is drawn again below the report.
    const posix::progress::Hidden hidden(posix::progress::Hidden::kStandardError);
    // Standard error is where a failure would be told.
    (void)posix::WriteAll(STDERR_FILENO, text.data(), text.size());
}

}  // namespace platform::os
