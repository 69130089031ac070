/*
 * Keeps a hash table with linear probing over a vector of 64-bit keys whose length is a power of
 * two, where 0 marks a free slot. KeySet holds only keys; KeyIndex pairs a KeySet with a vector of
 * numbers indexed by the same slots, and Grow moves those numbers along with their keys. SlotOf
 * uses the low bits of a key as they are, so well-mixed keys such as those from KeyOfBytes and
 * KeyOfPair spread evenly. Members are never removed.
 */
#include "platform/key_set.h"

namespace platform {

namespace {

// Key 0 marks free slots, so it is stored as another value; two keys that
// meet there count as one, which can only make a run more careful.
std::uint64_t Stored(std::uint64_t key) { return key == 0 ? 1 : key; }

std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

// The mask is valid because the table size always starts at 1024 and doubles. The probe ends
// because Place keeps at least one slot in five free. Callers must make sure slots_ is not empty
// first.
std::size_t KeySet::SlotOf(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(key) & mask;
    while (slots_[slot] != 0 && slots_[slot] != key) slot = (slot + 1) & mask;
    return slot;
}

void KeySet::Grow(std::vector<std::size_t>* values) {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    std::vector<std::size_t> oldValues;
    if (values != nullptr) oldValues.swap(*values);
    // For example, with 1024 slots holding 819 keys, the next Place finds 820*5 = 4100 > 4096 and
    // grows the table to 2048.
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    if (values != nullptr) values->assign(slots_.size(), 0);
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i] == 0) continue;
        const std::size_t slot = SlotOf(old[i]);
        slots_[slot] = old[i];
        if (values != nullptr) (*values)[slot] = oldValues[i];
    }
}

std::size_t KeySet::Place(std::uint64_t key, std::vector<std::size_t>* values) {
    // At most 80% full: probes stay short, and a member costs 10 to 20 bytes.
    if ((size_ + 1) * 5 > slots_.size() * 4) Grow(values);
    const std::size_t slot = SlotOf(key);
    // A new key always lands in a free slot, so size_ counts only new keys.
    if (slots_[slot] != key) {
        slots_[slot] = key;
        ++size_;
    }
    return slot;
}

bool KeySet::Insert(std::uint64_t key) {
    key = Stored(key);
    const std::size_t before = size_;
    Place(key, nullptr);
    return size_ != before;
}

void KeyIndex::Insert(std::uint64_t key, std::size_t value) {
    // Place gets values_ so that Grow moves it, which keeps the returned slot valid for both
    // vectors.
    const std::size_t slot = keys_.Place(Stored(key), &values_);
    values_[slot] = value;
}

bool KeyIndex::Find(std::uint64_t key, std::size_t& value) const {
    // Contains applies Stored itself, so it takes the raw key.
    if (!keys_.Contains(key)) return false;
    value = values_[keys_.SlotOf(Stored(key))];
    return true;
}

bool KeySet::Contains(std::uint64_t key) const { return !slots_.empty() && slots_[SlotOf(Stored(key))] == Stored(key); }

std::uint64_t KeyOfBytes(std::string_view bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a, then mixed
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001B3ull;
    }
    return Mix(hash);
}

std::uint64_t KeyOfPair(std::uint64_t first, std::uint64_t second) {
    // The two inputs are treated differently (first is mixed, second is offset), so swapping them
    // changes what the outer Mix receives.
    return Mix(Mix(first) ^ (second + 0x9E3779B97F4A7C15ull));
}

}  // namespace platform
