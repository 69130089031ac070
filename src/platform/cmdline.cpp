/*
 * Splits a raw command line into arguments and answers questions about the resulting list: which
 * argument sits at a given place, whether a switch is present, which values a switch carries, and
 * whether the only argument asks for usage or version. SplitCommandLine steps through the line
 * with CharLength and the lead bytes, so only a one-byte character can act as a quote, and no
 * trail byte is taken for a separator. The switch tests take a comparer, so the caller decides
 * whether letter case matters; SameTextAscii is one such comparer.
 */
#include "platform/cmdline.h"

namespace platform {

namespace {

// Byte 0 is left out because SplitCommandLine cuts the line at its first zero byte before
// scanning. The range 1 to 32 makes space, tab, CR and LF all separators.
bool IsSeparator(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= 32;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line, const LeadBytes& leadBytes) {
    // When the line has no zero byte, find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('\0'));
    std::vector<std::string> arguments;
    std::size_t i = 0;
    // The first token is dropped whether or not it is quoted: `"my prog" a` gives just ["a"].
    bool programName = true;
    while (true) {
        while (i < line.size() && IsSeparator(line[i])) ++i;
        if (i == line.size()) break;
        std::string argument;
        bool quoted = false;
        // Quotes toggle in the middle of a token too: `a"b c"d` is one argument, `ab cd`.
        while (i < line.size() && (quoted || !IsSeparator(line[i]))) {
            const std::size_t length = CharLength(line, i, leadBytes);
            if (length == 1 && line[i] == '"') {
                quoted = !quoted;
            } else {
                argument.append(line, i, length);
            }
            i += length;
        }
        // The token is pushed even when it is empty, so `x "" y` keeps the empty argument between
        // x and y.
        if (programName) {
            programName = false;
        } else {
            arguments.push_back(std::move(argument));
        }
    }
    return arguments;
}

std::string ArgumentAt(const std::vector<std::string>& arguments, int n) {
    // Index 0, negative indexes and indexes past the end all give the empty text, so the caller
    // cannot tell a missing argument from an empty one.
    if (n < 1 || static_cast<std::size_t>(n) > arguments.size()) return std::string();
    return arguments[static_cast<std::size_t>(n - 1)];
}

bool HasSwitch(const std::vector<std::string>& arguments, char letter, std::string_view prefixes, SameTextFn sameText) {
    const std::string_view expected(&letter, 1);
    for (const std::string& argument : arguments) {
        // The prefix byte is matched exactly; only the rest goes to sameText, and it must be the
        // letter alone, so "/cx" and "/c:1" do not count as switch c.
        if (!argument.empty() && prefixes.find(argument.front()) != std::string_view::npos &&
            sameText(std::string_view(argument).substr(1), expected)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> SwitchValues(const std::vector<std::string>& arguments, char letter, std::string_view prefixes,
                                      SameTextFn sameText) {
    return SwitchValues(arguments, std::string_view(&letter, 1), prefixes, sameText);
}

std::vector<std::string> SwitchValues(const std::vector<std::string>& arguments, std::string_view name,
                                      std::string_view prefixes, SameTextFn sameText) {
    std::vector<std::string> values;
    for (const std::string& argument : arguments) {
        // The size test makes sure a prefix, the name and a colon all fit, which keeps index
        // name.size()+1 in range. For name "MAXDEL" and "/MAXDEL:5": 9 >= 8, argument[7] is ':',
        // and the value is substr(8), "5"; "/MAXDEL:" gives an empty value.
        if (argument.size() >= name.size() + 2 && prefixes.find(argument.front()) != std::string_view::npos &&
            argument[name.size() + 1] == ':' && sameText(std::string_view(argument).substr(1, name.size()), name)) {
            values.push_back(argument.substr(name.size() + 2));
        }
    }
    return values;
}

namespace {

// A usage request written as a switch ("/?") may take any of the switch
// prefixes, as a switch may: "-?" too.
bool IsUsageArgument(std::string_view argument, const CommandLineStyle& style) {
    const std::string_view usage = style.usageArgument;
    if (usage.empty() || argument.size() != usage.size()) return false;
    if (argument == usage) return true;
    const auto isPrefix = [&](char c) { return style.switchPrefixes.find(c) != std::string_view::npos; };
    // With usage "/?" and prefixes "/-", "-?" passes because both first bytes are prefixes and the
    // rest "?" is equal. Spellings that start with no prefix match only through the exact test
    // above.
    return isPrefix(usage.front()) && isPrefix(argument.front()) && argument.substr(1) == usage.substr(1);
}

}  // namespace

Request RequestOf(const std::vector<std::string>& arguments, const CommandLineStyle& style) {
    // An empty list or a list of two or more arguments is always a copy.
    if (arguments.size() != 1) return Request::Copy;
    const std::string& only = arguments.front();
    if (IsUsageArgument(only, style)) return Request::Usage;
    // The version spelling is compared exactly: no prefix swap and no case folding.
    if (!style.versionArgument.empty() && only == style.versionArgument) return Request::Version;
    return Request::Copy;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only A to Z are folded; every other byte, 128 and above included, must be equal as it
    // stands.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace platform
