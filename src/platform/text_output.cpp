#include "platform/text_output.h"

#include <utility>

namespace platform {

TextOutput::TextOutput(ByteSink sink, std::string lineBreak)
    : sink_(std::move(sink)), lineBreak_(std::move(lineBreak)) {
    buffer_.reserve(kBufferSize);
}

bool TextOutput::Ready() {
    if (error_ != 0) return false;
    if (!open_) {
        const int result = sink_.open(charDevice_);
        if (result != 0) {
            error_ = result;
            return false;
        }
        open_ = true;
    }
    return true;
}

void TextOutput::HandOver() {
    if (buffer_.empty()) return;
    const int result = sink_.write(buffer_.data(), buffer_.size());
    // What failed to go out is dropped, so a later line does not repeat it.
    buffer_.clear();
    if (result != 0) error_ = result;
}

// Hands over the whole lines the buffer holds, the last line break looked
// for at or after from; the rest waits for its line's end.
void TextOutput::HandOverLines(std::size_t from) {
    const std::size_t found = buffer_.find(lineBreak_, from);
    if (found == std::string::npos) return;
    std::size_t end = found + lineBreak_.size();
    for (std::size_t next; (next = buffer_.find(lineBreak_, end)) != std::string::npos;) {
        end = next + lineBreak_.size();
    }
    const int result = sink_.write(buffer_.data(), end);
    buffer_.erase(0, end);
    if (result == 0) return;
    // As for a block: the line in hand is dropped with what failed.
    buffer_.clear();
    error_ = result;
}

void TextOutput::Write(std::string_view text) {
    if (!Ready()) return;
    if (sink_.wholeLines) {
        const std::size_t before = buffer_.size();
        buffer_.append(text);
        // Only the new bytes can end a line: a long line is not searched again.
        const std::size_t from = before < lineBreak_.size() ? 0 : before + 1 - lineBreak_.size();
        if (buffer_.size() >= kBufferSize) HandOverLines(from);
        return;
    }
    while (!text.empty()) {
        const std::size_t room = kBufferSize - buffer_.size();
        const std::size_t take = text.size() < room ? text.size() : room;
        buffer_.append(text.substr(0, take));
        text.remove_prefix(take);
        if (buffer_.size() == kBufferSize) {
            HandOver();
            if (error_ != 0) return;
        }
    }
}

void TextOutput::Write(std::int32_t value) {
    Write(std::string_view(std::to_string(value)));
}

void TextOutput::WriteLn() {
    Write(std::string_view(lineBreak_));
    if (error_ == 0 && open_ && charDevice_) HandOver();
}

void TextOutput::Check() {
    if (error_ == 0) return;
    const int code = error_;
    error_ = 0;
    if (sink_.describe) throw EInOutError(code, sink_.describe(code));
    throw EInOutError(code);
}

void TextOutput::Flush() {
    if (open_ && error_ == 0) HandOver();
}

void TextOutput::Close() {
    if (open_ && error_ == 0) HandOver();
    buffer_.clear();
}

void WriteFailureLine(TextOutput& output, const Exception& failure) {
    output.WriteLine(failure.ClassName(), ": ", failure.Message());
}

}  // namespace platform
