// Reading a fuzz input: a few leading bytes choose the lead-byte table and
// the path rules, the rest is the text under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_text.h"
#include "unit/path_rules_for_tests.h"

// Fails the run; libFuzzer keeps the input that got here.
#define FUZZ_CHECK(condition)               \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

namespace fuzz {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size)
        : text_(reinterpret_cast<const char*>(data), size) {}

    // The next byte, 0 once the input is used up.
    std::uint8_t Byte() {
        if (text_.empty()) return 0;
        const auto byte = static_cast<std::uint8_t>(text_.front());
        text_.remove_prefix(1);
        return byte;
    }

    // Bytes up to the next zero byte (which is consumed) or the end.
    std::string_view UntilZero() {
        const std::size_t end = text_.find('\0');
        const std::string_view part = text_.substr(0, end);
        text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
        return part;
    }

    std::string_view Rest() {
        const std::string_view rest = text_;
        text_ = {};
        return rest;
    }

    bool Empty() const { return text_.empty(); }

private:
    std::string_view text_;
};

struct LeadTable {
    platform::LeadBytes leadBytes;
    // Lead bytes below 0x80 (a separator, a quote or a delimiter taking the
    // byte after it along). No code page has them, so only the properties
    // that hold for any table are checked against such a table.
    bool wild = false;
};

// One byte picks the kind: bits 0-1 are none, Shift-JIS, random ranges of
// 0x80-0xFF, or random ranges anywhere; bits 2-3 give the number of ranges
// less one, each range being two more bytes (first, last).
inline LeadTable ReadLeadTable(Reader& in) {
    LeadTable table;
    const std::uint8_t kind = in.Byte();
    switch (kind & 3) {
        case 0:
            break;
        case 1:
            table.leadBytes = test_rules::ShiftJis();
            break;
        default: {
            table.wild = (kind & 3) == 3;
            const int ranges = ((kind >> 2) & 3) + 1;
            for (int r = 0; r < ranges; ++r) {
                unsigned first = in.Byte();
                unsigned last = in.Byte();
                if (!table.wild) {
                    first |= 0x80;
                    last |= 0x80;
                }
                for (unsigned b = first; b <= last; ++b) table.leadBytes.lead[b] = true;
            }
        }
    }
    return table;
}

// One byte: bit 0 chooses '/' over '\', bit 1 switches drive prefixes off.
inline platform::PathRules ReadRules(Reader& in, const platform::LeadBytes& leadBytes) {
    const std::uint8_t bits = in.Byte();
    platform::PathRules rules;
    rules.leadBytes = leadBytes;
    rules.delimiter = (bits & 1) != 0 ? '/' : '\\';
    rules.drivePrefixes = (bits & 2) == 0;
    return rules;
}

// Start index of every character of text, stepping as the path code does.
inline std::vector<std::size_t> CharStarts(std::string_view text, const platform::LeadBytes& leadBytes) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); i += platform::CharLength(text, i, leadBytes)) starts.push_back(i);
    return starts;
}

// Whether text's last character is a lead byte with nothing after it, so
// that a byte appended to text would become its trail byte.
inline bool EndsWithLoneLeadByte(std::string_view text, const platform::LeadBytes& leadBytes) {
    const std::vector<std::size_t> starts = CharStarts(text, leadBytes);
    return !starts.empty() && starts.back() == text.size() - 1 && leadBytes.IsLead(text.back());
}

}  // namespace fuzz
