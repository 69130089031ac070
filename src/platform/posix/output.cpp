// The standard streams on POSIX: open, write, and the codes of their failures.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/failures.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/progress.h"

namespace platform::os {

namespace {

// Output error codes that mean what the I/O error table says.
int OutputErrorCode(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return kIoDiskFull;
        case EBADF: return kIoNotOpen;
        default: return error;
    }
}

}  // namespace

int OpenStandardOutput(bool& isCharDevice) {
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1) return kIoNotOpen;
    isCharDevice = isatty(STDOUT_FILENO) != 0;
    return 0;
}

int WriteStandardOutput(const char* data, std::size_t size) {
    // Standard output may be the same terminal as the progress line.
    const posix::progress::Hidden hidden;
    return OutputErrorCode(posix::WriteAll(STDOUT_FILENO, data, size));
}

void WriteStandardError(std::string_view text) {
    posix::progress::EraseForReport();
    posix::WriteAll(STDERR_FILENO, text.data(), text.size());
}

}  // namespace platform::os
