// A set of 64-bit keys in one open-addressed table: about 16 bytes a member,
// for remembering every destination a run has written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

class KeySet {
public:
    // False when key was a member already.
    bool Insert(std::uint64_t key);
    bool Contains(std::uint64_t key) const;
    std::size_t Size() const { return size_; }

private:
    std::size_t SlotOf(std::uint64_t key) const;
    void Grow();

    std::vector<std::uint64_t> slots_;  // 0 marks a free slot
    std::size_t size_ = 0;
};

// A well-mixed 64-bit key for bytes, and for a pair of numbers.
std::uint64_t KeyOfBytes(std::string_view bytes);
std::uint64_t KeyOfPair(std::uint64_t first, std::uint64_t second);

}  // namespace platform
