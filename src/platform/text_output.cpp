#include "platform/text_output.h"

#include <utility>

namespace platform {

TextOutput::TextOutput(ByteSink sink, std::string lineBreak)
    : sink_(std::move(sink)), lineBreak_(std::move(lineBreak)) {}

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
    if (used_ == 0) return;
    const int result = sink_.write(buffer_, used_);
    // What failed to go out is dropped, so a later line does not repeat it.
    used_ = 0;
    if (result != 0) error_ = result;
}

void TextOutput::Write(std::string_view text) {
    if (!Ready()) return;
    while (!text.empty()) {
        const std::size_t room = kBufferSize - used_;
        const std::size_t take = text.size() < room ? text.size() : room;
        text.copy(buffer_ + used_, take);
        used_ += take;
        text.remove_prefix(take);
        if (used_ == kBufferSize) {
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
    used_ = 0;
}

void WriteFailureLine(TextOutput& output, const Exception& failure) {
    output.WriteLine(failure.ClassName(), ": ", failure.Message());
}

}  // namespace platform
