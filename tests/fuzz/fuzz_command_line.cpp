// Command-line splitting on any bytes under any lead-byte table.
//
// Input: one byte for the lead-byte table (and its ranges), one byte for the
// switch letter, then the command line itself, zero bytes included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/cmdline.h"

namespace {

using platform::LeadBytes;
using Args = std::vector<std::string>;

bool IsSeparator(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= 32;
}

// Whether some single-byte character of text (stepping from its start) is
// the byte c. A double-byte character's trail byte never counts.
bool HasSingleByteChar(std::string_view text, char c, const LeadBytes& leadBytes) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = platform::CharLength(text, i, leadBytes);
        if (length == 1 && text[i] == c) return true;
        i += length;
    }
    return false;
}

// Whether some character of text begins with a separator byte.
bool HasSeparatorChar(std::string_view text, const LeadBytes& leadBytes) {
    for (std::size_t i = 0; i < text.size(); i += platform::CharLength(text, i, leadBytes)) {
        if (IsSeparator(text[i])) return true;
    }
    return false;
}

// For a line without quotes: the runs of characters between separators.
Args RunsBetweenSeparators(std::string_view line, const LeadBytes& leadBytes) {
    Args runs;
    bool inRun = false;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t length = platform::CharLength(line, i, leadBytes);
        if (IsSeparator(line[i])) {
            inRun = false;
        } else {
            if (!inRun) runs.emplace_back();
            inRun = true;
            runs.back().append(line, i, length);
        }
        i += length;
    }
    return runs;
}

bool SameAsciiTextIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    const fuzz::LeadTable table = fuzz::ReadLeadTable(in);
    const LeadBytes& leadBytes = table.leadBytes;
    const auto letter = static_cast<char>(in.Byte());
    const std::string_view line = in.Rest();

    const Args args = platform::SplitCommandLine(line, leadBytes);

    // A zero byte ends the line: what follows it changes nothing.
    const std::string_view beforeZero = line.substr(0, line.find('\0'));
    if (beforeZero.size() != line.size()) FUZZ_CHECK(platform::SplitCommandLine(beforeZero, leadBytes) == args);

    std::size_t total = 0;
    for (const std::string& argument : args) {
        total += argument.size();
        FUZZ_CHECK(argument.find('\0') == std::string::npos);
        // Quotes are removed; a quote byte survives only as a trail byte.
        FUZZ_CHECK(!HasSingleByteChar(argument, '"', leadBytes));
    }
    FUZZ_CHECK(total <= beforeZero.size());

    // A switch is exactly a prefix character and the letter, in either case.
    bool expectedSwitch = false;
    for (const std::string& argument : args) {
        expectedSwitch = expectedSwitch || (argument.size() == 2 && (argument[0] == '-' || argument[0] == '/') &&
                                            SameAsciiTextIgnoringCase(argument.substr(1, 1), {&letter, 1}));
    }
    FUZZ_CHECK(platform::HasSwitch(args, letter, "-/", SameAsciiTextIgnoringCase) == expectedSwitch);

    // The rest assumes what every code page gives: lead bytes from 0x80 up,
    // so that no separator or quote takes a trail byte along.
    if (table.wild) return 0;

    // Without quotes, the arguments are the runs between separators after
    // the program name: nothing added, dropped or reordered, and no
    // separator inside an argument except as a trail byte.
    if (!HasSingleByteChar(beforeZero, '"', leadBytes)) {
        Args runs = RunsBetweenSeparators(beforeZero, leadBytes);
        if (!runs.empty()) runs.erase(runs.begin());
        FUZZ_CHECK(args == runs);
        for (const std::string& argument : args) FUZZ_CHECK(!HasSeparatorChar(argument, leadBytes));
    }

    // Handing the arguments back, each in quotes, gives the same arguments,
    // empty ones in their places. A lone lead byte at an argument's end
    // would take the closing quote as its trail byte, so such a line cannot
    // be written.
    bool quotable = true;
    bool plain = true;
    for (const std::string& argument : args) {
        quotable = quotable && !fuzz::EndsWithLoneLeadByte(argument, leadBytes);
        plain = plain && !argument.empty() && !HasSeparatorChar(argument, leadBytes);
    }
    if (quotable) {
        std::string quoted = "p";
        for (const std::string& argument : args) quoted += " \"" + argument + "\"";
        FUZZ_CHECK(platform::SplitCommandLine(quoted, leadBytes) == args);

        // Arguments without blanks need no quotes.
        if (plain) {
            std::string joined = "p";
            for (const std::string& argument : args) joined += " " + argument;
            FUZZ_CHECK(platform::SplitCommandLine(joined, leadBytes) == args);
        }
    }
    return 0;
}
