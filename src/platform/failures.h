// The failure family: every failure the program reports is one of these.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>

namespace platform {

class Exception {
public:
    explicit Exception(std::string message);
    virtual ~Exception() = default;

    virtual const char* ClassName() const { return "Exception"; }
    const std::string& Message() const { return message_; }
    // Code address that raised the failure, for the last-chance report.
    const void* RaiseAddress() const { return raiseAddress_; }

protected:
    Exception(std::string message, const void* raiseAddress);

private:
    std::string message_;
    const void* raiseAddress_;
};

// A failed system call; ErrorCode holds the system's code.
class EOSError : public Exception {
public:
    EOSError(int errorCode, std::string message);
    const char* ClassName() const override { return "EOSError"; }
    int ErrorCode;
};

// A failed input/output operation; ErrorCode holds the I/O error code.
class EInOutError : public Exception {
public:
    EInOutError(int errorCode, std::string message);
    // Uses the standard message for the code.
    explicit EInOutError(int errorCode);
    const char* ClassName() const override { return "EInOutError"; }
    int ErrorCode;
};

class EOutOfMemory : public Exception {
public:
    EOutOfMemory();
    const char* ClassName() const override { return "EOutOfMemory"; }
};

// Runs body and gives what it returns; memory exhaustion escapes it as
// EOutOfMemory, so that the caller catches the family alone.
template <class Body>
decltype(auto) OutOfMemoryAsFailure(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
    }
}

// I/O error codes with a message of their own.
inline constexpr int kIoFileNotFound = 2;
inline constexpr int kIoInvalidFilename = 3;
inline constexpr int kIoNotOpen = 105;  // standard output that cannot be used
inline constexpr int kIoDiskFull = 101;

std::string InOutErrorMessage(int code);

// The message of a failed system call: the code and the system's own text,
// split by lineBreak, or a fixed text when the system gave no code.
std::string OSErrorMessage(int code, std::string_view systemText, std::string_view lineBreak);

// The system's text for a code with its trailing blanks, control bytes and
// full stops cut off (bytes of 128 and above belong to characters and stay).
std::string TrimSystemText(std::string_view text);

// The last-chance report of a failure nobody handled, cut at 1,024 bytes,
// without the final line break that follows it.
std::string LastChanceReport(std::string_view className, std::string_view moduleName,
                             std::uintptr_t moduleOffset, std::string_view message,
                             std::string_view lineBreak);

// Where a failure that nobody handled ends: reports it and gives the exit code.
using LastChanceFn = int (*)(const char* className, const std::string& message, const void* raiseAddress);

// Runs body and returns its result; a failure escaping it, of the family or
// not (memory exhaustion as EOutOfMemory), goes to lastChance instead.
int RunGuarded(const std::function<int()>& body, LastChanceFn lastChance);

}  // namespace platform
