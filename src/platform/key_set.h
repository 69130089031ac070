// A set of 64-bit keys in one open-addressed table: about 16 bytes a member,
// for remembering every destination a run has written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

class KeyIndex;

class KeySet {
public:
    // False when key was a member already.
    bool Insert(std::uint64_t key);
    bool Contains(std::uint64_t key) const;
    std::size_t Size() const { return size_; }

private:
    friend class KeyIndex;
    std::size_t SlotOf(std::uint64_t key) const;
    // Where the table grows, the numbers of a KeyIndex move with their keys.
    void Grow(std::vector<std::size_t>* values = nullptr);
    // The slot of key, inserted if new.
    std::size_t Place(std::uint64_t key, std::vector<std::size_t>* values);

    std::vector<std::uint64_t> slots_;  // 0 marks a free slot
    std::size_t size_ = 0;
};

// 64-bit keys with a number each, in one open-addressed table: about 20 to
// 40 bytes a member.
class KeyIndex {
public:
    // Gives key the number value, in place of any it had.
    void Insert(std::uint64_t key, std::size_t value);
    // Whether key is a member; value gets its number.
    bool Find(std::uint64_t key, std::size_t& value) const;
    bool Empty() const { return keys_.Size() == 0; }

private:
    KeySet keys_;
    std::vector<std::size_t> values_;  // one for each of keys_'s slots
};

// A well-mixed 64-bit key for bytes, and for a pair of numbers.
std::uint64_t KeyOfBytes(std::string_view bytes);
std::uint64_t KeyOfPair(std::uint64_t first, std::uint64_t second);

}  // namespace platform
