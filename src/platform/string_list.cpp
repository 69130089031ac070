/*
 * Stores texts in 64 KiB blocks. Each text is kept as a 4-byte length, its bytes and a zero byte,
 * and entries_ points just past the length, so Get reads the length from the four bytes before.
 * Reserve carves space from the last block and starts a new one when the rest does not fit,
 * leaving the old block's tail unused. Refused entries live in a separate sparse vector.
 */
#include "platform/string_list.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

using Length = std::uint32_t;

}  // namespace

char* StringList::Reserve(std::size_t size) {
    if (size > blockRoom_) {
        // A text longer than a block gets a block of its own.
        const std::size_t blockSize = size > kBlockSize ? size : kBlockSize;
        blocks_.push_back(std::make_unique<char[]>(blockSize));
        blockEnd_ = blocks_.back().get() + blockSize;
        blockRoom_ = blockSize;
    }
    // Free space is always the tail of the last block, so its start is the end minus the room
    // left.
    char* start = blockEnd_ - blockRoom_;
    blockRoom_ -= size;
    return start;
}

void StringList::Add(std::string_view first, std::string_view second) {
    const std::size_t length = first.size() + second.size();
    char* place = Reserve(sizeof(Length) + length + 1);
    const auto stored = static_cast<Length>(length);
    std::memcpy(place, &stored, sizeof stored);
    char* text = place + sizeof stored;
    if (!first.empty()) std::memcpy(text, first.data(), first.size());
    if (!second.empty()) std::memcpy(text + first.size(), second.data(), second.size());
    text[length] = '\0';
    entries_.push_back(text);
}

std::string_view StringList::Get(std::size_t index) const {
    const char* text = entries_[index];
    Length length;
    // Read with memcpy because texts are packed with no alignment, so the length may start at any
    // byte.
    std::memcpy(&length, text - sizeof length, sizeof length);
    return std::string_view(text, length);
}

void StringList::AddRefused(std::string_view path, int errorCode) {
    Add(path);
    // Add has just appended, so each index is larger than the last one here; refused_ therefore
    // stays sorted for the binary search in RefusedCode.
    refused_.push_back(Refused{entries_.size() - 1, errorCode});
}

int StringList::RefusedCode(std::size_t index) const {
    if (refused_.empty()) return 0;
    const auto found = std::lower_bound(refused_.begin(), refused_.end(), index,
                                        [](const Refused& entry, std::size_t wanted) { return entry.index < wanted; });
    return found != refused_.end() && found->index == index ? found->errorCode : 0;
}

}  // namespace platform
