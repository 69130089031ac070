// What a step of the POSIX layer met: nothing, the system's code, or the
// surprise, which is no system's code. The rule it follows: os.h, at the top.
#pragma once

#include <cerrno>

namespace platform::posix {

// Failures of a copy that no system call names: codes above every errno
// value, which ErrorText words itself.
inline constexpr int kChangedWhileRead = 0x10001;  // the source changed while it was read
inline constexpr int kNoLongerRegular = 0x10002;   // listed as a regular file, now something else
inline constexpr int kNotAsListed = 0x10003;       // listed as a special file, now something else

// Signal-safe, every member: it reads errno and copies two words.
class [[nodiscard]] Error {
public:
    // Nothing: it worked.
    constexpr Error() = default;
    // The system's code (0 for nothing).
    static constexpr Error Code(int code) { return Error(code, false); }
    // The code the call that just failed left in errno.
    static Error FromErrno() { return Error(errno, false); }
    // The error of a call that said whether it worked.
    static Error Unless(bool worked) { return Error(worked ? 0 : errno, false); }
    // A taken name that a worker linked for a later entry: the pass undoes
    // what lies ahead and goes on alone. To a report it is a taken name.
    static constexpr Error Surprise() { return Error(EEXIST, true); }

    constexpr explicit operator bool() const { return code_ != 0; }
    // Whether this is the system's code (never for the surprise).
    constexpr bool Is(int code) const { return !surprise_ && code_ == code; }
    constexpr bool IsSurprise() const { return surprise_; }
    // The system's code for the report; 0 for nothing.
    constexpr int code() const { return code_; }

private:
    constexpr Error(int code, bool surprise) : code_(code), surprise_(surprise) {}

    int code_ = 0;
    bool surprise_ = false;
};

// Whether code is a file system's answer that it cannot hold what was
// asked of a file or directory the run made and owns: permission bits,
// set-ID bits or times it has no room for (FAT, exFAT).
constexpr bool CannotHold(int code) { return code == ENOSYS || code == EOPNOTSUPP || code == EPERM || code == EINVAL; }

// The failure to report of a step and the clean-up after it: the step's,
// else the clean-up's, so that a clean-up that failed is never passed over
// in silence where nothing else failed.
inline Error FirstFailure(Error step, Error cleanUp) { return step ? step : cleanUp; }

}  // namespace platform::posix
