// Path text operations on any bytes under any lead-byte table and either
// delimiter.
//
// Input: one byte for the lead-byte table (and its ranges), one byte for the
// path rules, one byte choosing where a second search pattern starts, then
// three texts split at zero bytes: a path (also the source root), a pattern
// (also the destination root), and the rest of an entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/path_text.h"

namespace {

using platform::LeadBytes;
using platform::PathRules;

// The first character boundary of text where pattern begins, 1-based; 0
// when there is none or pattern is empty.
std::size_t FirstMatchOnBoundary(std::string_view pattern, std::string_view text, const LeadBytes& leadBytes) {
    if (pattern.empty()) return 0;
    for (const std::size_t start : fuzz::CharStarts(text, leadBytes)) {
        if (text.substr(start).substr(0, pattern.size()) == pattern) return start + 1;
    }
    return 0;
}

bool IsBoundary(std::string_view text, std::size_t index, const LeadBytes& leadBytes) {
    if (index == text.size()) return true;
    for (const std::size_t start : fuzz::CharStarts(text, leadBytes)) {
        if (start == index) return true;
    }
    return false;
}

// Whether some character of text is the single byte c.
bool HasChar(std::string_view text, char c, const LeadBytes& leadBytes) {
    for (const std::size_t start : fuzz::CharStarts(text, leadBytes)) {
        if (text[start] == c && platform::CharLength(text, start, leadBytes) == 1) return true;
    }
    return false;
}

void CheckSearch(std::string_view pattern, std::string_view text, const LeadBytes& leadBytes) {
    const std::size_t position = platform::AnsiPos(pattern, text, leadBytes);
    FUZZ_CHECK(position == FirstMatchOnBoundary(pattern, text, leadBytes));
    if (position != 0) FUZZ_CHECK(text.substr(position - 1, pattern.size()) == pattern);
}

void CheckTrailingDelimiter(std::string_view path, const PathRules& rules, bool wild) {
    const LeadBytes& leadBytes = rules.leadBytes;
    const bool endsWith = platform::EndsWithDelimiter(path, rules);
    const std::vector<std::size_t> starts = fuzz::CharStarts(path, leadBytes);
    FUZZ_CHECK(endsWith == (!starts.empty() && starts.back() == path.size() - 1 && path.back() == rules.delimiter));

    const std::string included = platform::IncludeTrailingBackslash(path, rules);
    if (endsWith) {
        FUZZ_CHECK(included == path);
    } else {
        FUZZ_CHECK(included == std::string(path) + rules.delimiter);
    }
    // A lone lead byte at the end takes the appended delimiter as its trail
    // byte: the text still gets exactly one delimiter byte, as the system
    // would read it, but it does not end with a delimiter character.
    const bool loneLead = fuzz::EndsWithLoneLeadByte(path, leadBytes);
    FUZZ_CHECK(platform::EndsWithDelimiter(included, rules) == (endsWith || !loneLead));
    if (!loneLead) FUZZ_CHECK(platform::IncludeTrailingBackslash(included, rules) == included);

    if (!wild) FUZZ_CHECK(platform::HasDelimiter(path, rules) == HasChar(path, rules.delimiter, leadBytes));
}

void CheckSplit(std::string_view path, const PathRules& rules, bool wild) {
    const std::string directory = platform::ExtractFilePath(path, rules);
    const std::string name = platform::ExtractFileName(path, rules);
    FUZZ_CHECK(directory + name == path);
    FUZZ_CHECK(directory.empty() || directory.back() == rules.delimiter ||
               (rules.drivePrefixes && directory.back() == ':'));
    // A delimiter that is a lead byte (no code page has one) may split a
    // character; otherwise the split is on a boundary and final.
    if (wild) return;
    const LeadBytes& leadBytes = rules.leadBytes;
    FUZZ_CHECK(IsBoundary(path, directory.size(), leadBytes));
    FUZZ_CHECK(!HasChar(name, rules.delimiter, leadBytes));
    if (rules.drivePrefixes) FUZZ_CHECK(!HasChar(name, ':', leadBytes));
    FUZZ_CHECK(platform::ExtractFilePath(directory, rules) == directory);
    FUZZ_CHECK(platform::ExtractFileName(name, rules) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    const fuzz::LeadTable table = fuzz::ReadLeadTable(in);
    const PathRules rules = fuzz::ReadRules(in, table.leadBytes);
    const std::uint8_t cut = in.Byte();
    const std::string_view path = in.UntilZero();
    const std::string_view pattern = in.UntilZero();
    const std::string_view rest = in.Rest();
    const LeadBytes& leadBytes = rules.leadBytes;

    CheckSearch(pattern, path, leadBytes);
    CheckSearch(std::string_view(&rules.delimiter, 1), path, leadBytes);
    // A pattern taken from the text itself, starting anywhere, even inside
    // a character.
    CheckSearch(path.substr(path.empty() ? 0 : cut % (path.size() + 1)), path, leadBytes);

    CheckTrailingDelimiter(path, rules, table.wild);
    CheckTrailingDelimiter(pattern, rules, table.wild);
    CheckSplit(path, rules, table.wild);
    CheckSplit(rest, rules, table.wild);

    // The destination keeps the rest of the entry byte for byte.
    const std::string_view sourceRoot = path;
    const std::string_view destRoot = pattern;
    const std::string entry = std::string(sourceRoot) + std::string(rest);
    FUZZ_CHECK(platform::MapToDestination(entry, sourceRoot, destRoot) == std::string(destRoot) + std::string(rest));
    FUZZ_CHECK(platform::MapToDestination(sourceRoot, sourceRoot, destRoot) == destRoot);
    return 0;
}
