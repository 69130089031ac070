// The standard output text file: a 128-byte buffer over a byte sink, with the
// output check after every line; or, where the sink asks for whole lines, a
// buffer of whole lines of 128 bytes or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/failures.h"

namespace platform {

// Where the bytes go. Both return 0 on success or an error code.
struct ByteSink {
    // Makes the sink usable; an error code (kIoNotOpen, or the system's) when
    // it cannot be. Tells whether it is a character device (a console), whose
    // lines are handed over at once.
    std::function<int(bool& isCharDevice)> open;
    std::function<int(const char* data, std::size_t size)> write;
    // The message of a failure with an error code; where empty, the standard
    // message of that I/O error code.
    std::function<std::string(int code)> describe = nullptr;
    // Whether bytes go out in whole lines only (once a buffer's worth has
    // gathered, however long its last line, and at the end), so that a report
    // another stream writes between two hand-overs never lands inside a line.
    bool wholeLines = false;
};

class TextOutput {
public:
    static constexpr std::size_t kBufferSize = 128;

    TextOutput(ByteSink sink, std::string lineBreak);

    // Writes are dropped while an error is recorded; the next check reports it.
    void Write(std::string_view text);
    void Write(std::int32_t value);
    void WriteLn();
    // Raises EInOutError for a recorded error, clearing the record.
    void Check();

    // Writes the parts and a line end, then checks.
    template <class... Parts>
    void WriteLine(const Parts&... parts) {
        (Write(parts), ...);
        WriteLn();
        Check();
    }

    // Hands over what the buffer holds; a failure is recorded for Check.
    void Flush();

    // Hands over what the buffer holds; a failure is ignored.
    void Close();

    int RecordedError() const { return error_; }

private:
    bool Ready();
    void HandOver();
    void HandOverLines(std::size_t from);

    ByteSink sink_;
    std::string lineBreak_;
    std::string buffer_;
    bool open_ = false;
    bool charDevice_ = false;
    int error_ = 0;
};

// One failure line: the class name, ": " and the message, unchanged.
void WriteFailureLine(TextOutput& output, const Exception& failure);

}  // namespace platform
