// Leave-out patterns against entries of a source tree, under any lead-byte
// table, either delimiter, and names compared exactly or with ASCII letter
// case folded: the matcher gives what a plain table-filling match over the
// characters gives, level by level; a pattern ending with the delimiter
// never leaves out a file; and with letter case folded, the letter case of
// pattern and entry never counts.
//
// Input: one byte for the lead-byte table (and its ranges), one byte for the
// path rules, one byte whose bit 0 folds letter case and bit 1 makes the
// entry a directory, then two texts split at a zero byte: the pattern and
// the entry's path below the source root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/leave_out.h"

namespace {

using platform::LeadBytes;
using platform::PathRules;

std::string FoldedAscii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

std::string UpperOrLower(std::string_view text, bool upper) {
    std::string changed(text);
    for (char& c : changed) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return changed;
}

// A text as its characters, each as the code the matcher orders sets by.
std::vector<std::uint32_t> Characters(std::string_view text, const LeadBytes& leadBytes) {
    std::vector<std::uint32_t> characters;
    for (const std::size_t start : fuzz::CharStarts(text, leadBytes)) {
        std::uint32_t code = static_cast<unsigned char>(text[start]);
        if (platform::CharLength(text, start, leadBytes) == 2) {
            code = code << 8 | static_cast<unsigned char>(text[start + 1]);
        }
        characters.push_back(code);
    }
    return characters;
}

// Text split at every character that is the delimiter.
std::vector<std::vector<std::uint32_t>> Levels(const std::vector<std::uint32_t>& text, char delimiter) {
    std::vector<std::vector<std::uint32_t>> levels(1);
    for (const std::uint32_t c : text) {
        if (c == static_cast<unsigned char>(delimiter)) {
            levels.emplace_back();
        } else {
            levels.back().push_back(c);
        }
    }
    return levels;
}

// One element of a pattern: a wildcard, a set, or a character.
struct Element {
    enum Kind { kStar, kAny, kSet, kChar };
    explicit Element(Kind k) : kind(k) {}
    Kind kind;
    std::uint32_t code = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    bool negated = false;
    bool Matches(std::uint32_t c) const {
        if (kind == kAny) return true;
        if (kind == kChar) return c == code;
        bool in = false;
        for (const auto& [low, high] : ranges) in = in || (low <= c && c <= high);
        return in != negated;
    }
};

std::vector<Element> Elements(const std::vector<std::uint32_t>& pattern) {
    std::vector<Element> elements;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::uint32_t c = pattern[i];
        if (c == '*' || c == '?') {
            elements.emplace_back(c == '*' ? Element::kStar : Element::kAny);
            continue;
        }
        if (c == '[') {
            Element set(Element::kSet);
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '!') {
                set.negated = true;
                ++j;
            }
            const std::size_t first = j;
            bool closed = false;
            while (j < pattern.size()) {
                if (pattern[j] == ']' && j != first) {
                    closed = true;
                    break;
                }
                const std::uint32_t low = pattern[j];
                std::uint32_t high = low;
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    high = pattern[j + 2];
                    j += 2;
                }
                ++j;
                set.ranges.emplace_back(low, high);
            }
            if (closed) {
                elements.push_back(set);
                i = j;
                continue;
            }
        }
        Element character(Element::kChar);
        character.code = c;
        elements.push_back(character);
    }
    return elements;
}

// Whether pattern matches the whole of text, by filling the table of which
// pattern suffixes match which text suffixes.
bool TableMatches(const std::vector<std::uint32_t>& pattern, const std::vector<std::uint32_t>& text) {
    const std::vector<Element> elements = Elements(pattern);
    const std::size_t width = text.size() + 1;
    std::vector<char> matches((elements.size() + 1) * width, 0);
    matches[elements.size() * width + text.size()] = 1;
    for (std::size_t e = elements.size(); e-- > 0;) {
        for (std::size_t t = width; t-- > 0;) {
            const Element& element = elements[e];
            bool match = false;
            if (element.kind == Element::kStar) {
                match = matches[(e + 1) * width + t] || (t < text.size() && matches[e * width + t + 1]);
            } else if (t < text.size()) {
                match = element.Matches(text[t]) && matches[(e + 1) * width + t + 1];
            }
            matches[e * width + t] = match;
        }
    }
    return matches[0] != 0;
}

bool ReferenceExcludes(std::string_view patternText, std::string_view path, bool directory, const PathRules& rules) {
    std::vector<std::uint32_t> pattern = Characters(patternText, rules.leadBytes);
    const auto delimiter = static_cast<unsigned char>(rules.delimiter);
    if (!pattern.empty() && pattern.back() == delimiter) {
        if (!directory) return false;
        pattern.pop_back();
    }
    std::vector<std::vector<std::uint32_t>> levels = Levels(pattern, rules.delimiter);
    const std::vector<std::vector<std::uint32_t>> entry = Levels(Characters(path, rules.leadBytes), rules.delimiter);
    const bool anchored = levels.size() > 1;
    if (anchored && levels.front().empty()) levels.erase(levels.begin());
    if (!anchored) return TableMatches(levels.front(), entry.back());
    if (levels.size() != entry.size()) return false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (!TableMatches(levels[i], entry[i])) return false;
    }
    return true;
}

bool Excludes(std::string_view pattern, std::string_view path, bool directory, const PathRules& rules,
              platform::FoldFn fold) {
    const platform::LeaveOut leaveOut({std::string(pattern)}, rules, fold);
    const std::string dir = platform::ExtractFilePath(path, rules);
    return leaveOut.Excludes(dir, path.substr(dir.size()), directory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    const fuzz::LeadTable table = fuzz::ReadLeadTable(in);
    PathRules rules = fuzz::ReadRules(in, table.leadBytes);
    rules.drivePrefixes = false;  // an entry's path below the root has no drive
    // No code page has the delimiter as a lead byte; the path code may then
    // split a character, so that the entry is not the one checked here.
    if (rules.leadBytes.IsLead(rules.delimiter)) return 0;
    const std::uint8_t bits = in.Byte();
    // A fold of single bytes may turn a lead byte below 0x80 into another
    // byte, and so cut characters otherwise: only with real tables.
    const bool folds = (bits & 1) != 0 && !table.wild;
    const bool directory = (bits & 2) != 0;
    const std::string_view pattern = in.UntilZero();
    const std::string_view path = in.Rest();
    // Names hold no zero byte.
    if (path.find('\0') != std::string_view::npos) return 0;
    // The scan hands over names, never an empty one, and paths without an
    // empty level; a delimiter at either end is no entry.
    const std::vector<std::uint32_t> characters = Characters(path, rules.leadBytes);
    const auto delimiter = static_cast<unsigned char>(rules.delimiter);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const bool last = i + 1 == characters.size();
        if (characters[i] == delimiter && (i == 0 || last || characters[i + 1] == delimiter)) return 0;
    }
    if (characters.empty()) return 0;
    // A name ending in a lone lead byte would take a delimiter after it
    // along: the directory part must end on a delimiter character.
    const std::string dir = platform::ExtractFilePath(path, rules);
    if (!dir.empty() && !platform::EndsWithDelimiter(dir, rules)) return 0;

    const platform::FoldFn fold = folds ? FoldedAscii : nullptr;
    const bool excluded = Excludes(pattern, path, directory, rules, fold);
    const std::string foldedPattern = folds ? FoldedAscii(pattern) : std::string(pattern);
    const std::string foldedPath = folds ? FoldedAscii(path) : std::string(path);
    FUZZ_CHECK(excluded == ReferenceExcludes(foldedPattern, foldedPath, directory, rules));
    if (platform::EndsWithDelimiter(pattern, rules) && !directory) FUZZ_CHECK(!excluded);
    if (folds) {
        for (const bool upper : {false, true}) {
            FUZZ_CHECK(Excludes(UpperOrLower(pattern, upper), path, directory, rules, fold) == excluded);
            FUZZ_CHECK(Excludes(pattern, UpperOrLower(path, upper), directory, rules, fold) == excluded);
        }
    }
    return 0;
}
