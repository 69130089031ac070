// Path rules and a double-byte code page for the unit tests.
#pragma once

#include <cstddef>

#include "platform/path_text.h"

namespace test_rules {

// Shift-JIS: lead bytes 0x81-0x9F and 0xE0-0xFC.
inline platform::LeadBytes ShiftJis() {
    platform::LeadBytes table;
    for (int b = 0x81; b <= 0x9F; ++b) table.lead[static_cast<std::size_t>(b)] = true;
    for (int b = 0xE0; b <= 0xFC; ++b) table.lead[static_cast<std::size_t>(b)] = true;
    return table;
}

inline platform::PathRules WindowsRules(const platform::LeadBytes& leadBytes = platform::LeadBytes{}) {
    platform::PathRules rules;
    rules.leadBytes = leadBytes;
    return rules;
}

inline platform::PathRules PosixRules() { return platform::SlashPathRules(); }

}  // namespace test_rules
