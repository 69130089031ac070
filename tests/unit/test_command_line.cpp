// Cutting the command line into arguments, and the switch test.
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include "path_rules_for_tests.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using test_rules::PosixRules;
using test_rules::ShiftJis;
using test_rules::WindowsRules;

using platform::HasSwitch;
using platform::LeadBytes;
using platform::SplitCommandLine;
using Args = std::vector<std::string>;

// A default-constructed lead-byte table, under which the tests expect every byte to split as a
// character of its own; the double-byte tests pass ShiftJis instead.
LeadBytes SingleByte() { return LeadBytes{}; }

// One table row: a name that SCOPED_TRACE shows when the row fails, the raw line with its program
// name, and the arguments expected once that program name is dropped.
struct SplitCase {
    const char* name;
    std::string line;
    Args expected;
};

// Runs every row through SplitCommandLine with one lead-byte table; EXPECT_EQ lets the loop go on
// after a failure, and the trace names each row that differs.
void ExpectSplits(const std::vector<SplitCase>& cases, const LeadBytes& leadBytes) {
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitCommandLine(c.line, leadBytes), c.expected);
    }
}

// These rows pin the rules: the first token is the program name and is never returned, quotes only
// group and vanish, backslashes stay as plain bytes, and a zero byte ends the line even inside
// quotes. For example "z \"a b\"c\" d\"e" joins three runs into the single argument "a bc de".
TEST(SplitCommandLine, SingleByteRules) {
    const std::vector<SplitCase> cases = {
        {"empty line", "", {}},
        {"program name only", "zarncopy.exe", {}},
        {"program name and blanks", "zarncopy.exe   \t ", {}},
        {"two arguments", "zarncopy.exe src dst", {"src", "dst"}},
        {"quoted program name with a blank", "\"C:\\Program Files\\z.exe\" a", {"a"}},
        {"leading blanks before the program name", "   z a", {"a"}},
        {"runs of blanks", "z   a \t\t b", {"a", "b"}},
        {"trailing blanks", "z a   ", {"a"}},
        {"quotes removed", "z \"a b\" c", {"a b", "c"}},
        {"quoted run inside an argument", "z C:\\\"My Files\"\\x", {"C:\\My Files\\x"}},
        {"two quoted runs", "z \"a b\"c\" d\"e", {"a bc de"}},
        {"unterminated quote runs to the end", "z \"a b  c", {"a b  c"}},
        {"quote closing at end of line", "z a\"", {"a"}},
        {"backslash escapes nothing", "z a\\\"b c\" d", {"a\\b c", "d"}},
        {"backslash before closing quote", "z \"C:\\dir\\\" next", {"C:\\dir\\", "next"}},
        {"trailing backslashes kept", "z C:\\\\ x\\", {"C:\\\\", "x\\"}},
        {"empty quoted argument keeps its place", "z \"\" D:\\x\\", {"", "D:\\x\\"}},
        {"empty argument in the middle", "z a \"\" b", {"a", "", "b"}},
        {"empty argument at the end", "z a \"\"", {"a", ""}},
        {"two empty arguments", "z \"\" \"\"", {"", ""}},
        {"empty run before text", "z \"\"abc", {"abc"}},
        {"empty run after text", "z abc\"\"", {"abc"}},
        {"empty run inside text", "z ab\"\"c", {"abc"}},
        {"four quotes", "z \"\"\"\" x", {"", "x"}},
        {"zero byte ends the line", std::string("z a\0b c", 7), {"a"}},
        {"zero byte inside a quoted run", std::string("z \"a\0b\" c", 9), {"a"}},
        {"switches are ordinary arguments", "z /S src -c", {"/S", "src", "-c"}},
        {"forward slashes stay", "z D:/out", {"D:/out"}},
        {"bytes 0x80 and above are not blanks", "z \xA0x\xFF y", {"\xA0x\xFF", "y"}},
    };
    ExpectSplits(cases, SingleByte());
}

// Tries each byte from 1 through 32 both ways, so the blank test must cover the whole range and
// not just space and tab. For b = 9 the line is "z\ta\tb", where the tab also ends the program
// name, giving {"a", "b"}.
TEST(SplitCommandLine, EveryByteFrom1To32Separates) {
    for (int b = 1; b <= 32; ++b) {
        SCOPED_TRACE(b);
        const std::string line = std::string("z") + static_cast<char>(b) + "a" + static_cast<char>(b) + "b";
        EXPECT_EQ(SplitCommandLine(line, SingleByte()), (Args{"a", "b"}));
        // Inside a quoted run the same byte belongs to the argument.
        const std::string quoted = std::string("z \"a") + static_cast<char>(b) + "b\"";
        EXPECT_EQ(SplitCommandLine(quoted, SingleByte()), (Args{std::string("a") + static_cast<char>(b) + "b"}));
    }
    // 33 ('!') and 127 are not blanks.
    EXPECT_EQ(SplitCommandLine("z a!b a\x7F"
                               "b",
                               SingleByte()),
              (Args{"a!b",
                    "a\x7F"
                    "b"}));
}

// Under Shift-JIS a lead byte takes the next byte with it whatever that byte is, so a trailing
// quote, blank or tab neither opens a run nor ends an argument. A lead byte with nothing after it,
// at the end or before a zero byte, stays as one byte.
TEST(SplitCommandLine, DoubleByteCharactersAreNeverCut) {
    const std::vector<SplitCase> cases = {
        // 0x95 0x5C is one character; its second byte is no backslash but
        // that does not matter to splitting, which ignores backslashes.
        {"trail byte 0x5C", "z \x95\x5C x", {"\x95\x5C", "x"}},
        {"trail byte is a quote",
         "z a\x81\x22"
         "b c",
         {"a\x81\x22"
          "b",
          "c"}},
        {"trail byte is a blank",
         "z a\x81\x20"
         "b c",
         {"a\x81\x20"
          "b",
          "c"}},
        {"trail-byte quote inside a quoted run", "z \"a\x81\x22 b\" c", {"a\x81\x22 b", "c"}},
        {"trail byte is a tab", "z \xE0\x09x", {"\xE0\x09x"}},
        {"program name with a double-byte blank", "\x81\x20z a", {"a"}},
        {"lead byte as the last byte", "z a\x81", {"a\x81"}},
        {"lead byte as the last byte after a blank", "z a \x81", {"a", "\x81"}},
        {"lead byte before a zero byte", std::string("z a\x81\0b", 6), {"a\x81"}},
        {"non-lead high byte followed by a blank", "z \xA0 b", {"\xA0", "b"}},
        {"lead byte after a trail byte", "z \x81\x81\x81 x", {"\x81\x81\x81 x"}},
    };
    // In "lead byte after a trail byte", the first two 0x81 bytes pair up and the third takes the
    // blank after it, so " x" stays inside the one argument.
    ExpectSplits(cases, ShiftJis());
}

// The same bytes as the double-byte rows, under the single-byte table: 0x20 now separates, and
// 0x22 opens a quoted run.
TEST(SplitCommandLine, SameBytesSplitOnASingleByteCodePage) {
    // Without lead bytes the second byte is a character of its own.
    EXPECT_EQ(SplitCommandLine("z a\x81\x20"
                               "b c",
                               SingleByte()),
              (Args{"a\x81", "b", "c"}));
    // Here the 0x22 opens a run holding "b c" that the final quote closes, so everything after the
    // program name joins into the single argument "a\x81b c".
    EXPECT_EQ(SplitCommandLine("z a\x81\x22"
                               "b c\"",
                               SingleByte()),
              (Args{"a\x81"
                    "b c"}));
}

// The native build's comparison, the real one.
constexpr platform::SameTextFn SameTextIgnoringCase = platform::SameTextAscii;

// A case-sensitive comparator, used to show that HasSwitch and SwitchValues leave letter case
// entirely to the function passed in.
bool SameTextExactly(std::string_view a, std::string_view b) { return a == b; }

// An argument counts only when the whole of it is one prefix character followed by the letter; a
// doubled prefix, a second letter, a blank or a backslash all fail.
TEST(HasSwitch, SpellingsOfOneArgument) {
    struct Case {
        std::string argument;
        bool counts;
    };
    const Case cases[] = {
        {"/S", true},   {"/s", true},   {"-S", true},   {"-s", true},   {"S", false},  {"s", false},   {"/Sx", false},
        {"/xS", false}, {"--S", false}, {"//S", false}, {"-/S", false}, {"/", false},  {"-", false},   {"", false},
        {"\\S", false}, {"/ S", false}, {"/S ", false}, {"/C", false},  {"+S", false}, {"/SS", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("argument \"" + c.argument + "\"");
        // Each argument is tested alone, as a one-element list.
        EXPECT_EQ(HasSwitch({c.argument}, 'S', "-/", SameTextIgnoringCase), c.counts);
    }
}

TEST(HasSwitch, EveryArgumentIsExamined) {
    // The directory arguments count as well: a switch in first place is one.
    EXPECT_TRUE(HasSwitch({"/s", "dst"}, 'S', "-/", SameTextIgnoringCase));
    EXPECT_TRUE(HasSwitch({"src", "dst", "x", "-S"}, 'S', "-/", SameTextIgnoringCase));
    // An empty argument among the others is passed over without ending the search.
    EXPECT_TRUE(HasSwitch({"src", "", "/C", "/S"}, 'C', "-/", SameTextIgnoringCase));
    EXPECT_FALSE(HasSwitch({"src", "dst", "/C"}, 'S', "-/", SameTextIgnoringCase));
    EXPECT_FALSE(HasSwitch({}, 'S', "-/", SameTextIgnoringCase));
}

TEST(HasSwitch, ComparisonIsLeftToTheComparator) {
    // With exact comparison only the letter in the case given matches.
    EXPECT_TRUE(HasSwitch({"/S"}, 'S', "-/", SameTextExactly));
    EXPECT_FALSE(HasSwitch({"/s"}, 'S', "-/", SameTextExactly));
    // Only the given prefixes open a switch.
    EXPECT_FALSE(HasSwitch({"-S"}, 'S', "/", SameTextIgnoringCase));
    EXPECT_TRUE(HasSwitch({"/S"}, 'S', "/", SameTextIgnoringCase));
}

// SwitchValues collects, in argument order, the text after "prefix letter colon" for each argument
// of that form. The quoted -x:"a b" arrives as one argument, so its value keeps the blank.
TEST(SwitchValues, OwnArgumentFormInOrder) {
    const Args arguments = SplitCommandLine(
        "z.exe C:\\src /X:*.tmp D:\\dst\\ -x:\"a b\" /X: /S /X /Xa /X:: /Y:c X:d //X:e /X:sub\\f", ShiftJis());
    // Each value as it stands, empty ones too; "/X" and "/Xa" are none.
    EXPECT_EQ(platform::SwitchValues(arguments, 'X', "-/", SameTextIgnoringCase),
              (Args{"*.tmp", "a b", "", ":", "sub\\f"}));
    // With "/" alone and exact case, "-x:a b" drops out; "X:d", "//X:e" and "/Y:c" fail under
    // every setting.
    EXPECT_EQ(platform::SwitchValues(arguments, 'X', "/", SameTextExactly), (Args{"*.tmp", "", ":", "sub\\f"}));
    EXPECT_TRUE(platform::SwitchValues({"src", "dst"}, 'X', "-/", SameTextIgnoringCase).empty());
    // A value switch is not the plain switch of its letter.
    EXPECT_FALSE(HasSwitch({"src", "dst", "/X:a", "/X:"}, 'X', "-/", SameTextIgnoringCase));
}

// The word must fill everything between the prefix and the colon, so "/MAXDELE:1" and "/MAX:2"
// give nothing, and "/MAXDEL" without a colon is no value.
TEST(SwitchValues, NamedByAWord) {
    const Args arguments = SplitCommandLine(
        "z.exe C:\\src D:\\dst\\ /MAXDEL:5 -maxdel:0 /MAXDEL: /MAXDEL /MAXDELE:1 /MAX:2 /M /X:a -MaxDel:x", ShiftJis());
    EXPECT_EQ(platform::SwitchValues(arguments, "MAXDEL", "-/", SameTextIgnoringCase), (Args{"5", "0", "", "x"}));
    // Exact case with "/" alone keeps only "/MAXDEL:5" and "/MAXDEL:".
    EXPECT_EQ(platform::SwitchValues(arguments, "MAXDEL", "/", SameTextExactly), (Args{"5", ""}));
    // The word form leaves the one-letter switch and the letter form alone.
    EXPECT_TRUE(HasSwitch(arguments, 'M', "-/", SameTextIgnoringCase));
    EXPECT_EQ(platform::SwitchValues(arguments, 'X', "-/", SameTextIgnoringCase), (Args{"a"}));
}

// Quotes are removed before HasSwitch sees the arguments, so "\"/s\"" counts as /s, while "src
// dir" stays one argument.
TEST(HasSwitch, WorksOnSplitArguments) {
    const Args arguments = SplitCommandLine("z.exe \"src dir\" \"/s\" -c", ShiftJis());
    EXPECT_TRUE(HasSwitch(arguments, 'S', "-/", SameTextIgnoringCase));
    EXPECT_TRUE(HasSwitch(arguments, 'C', "-/", SameTextIgnoringCase));
    EXPECT_FALSE(HasSwitch(arguments, 'X', "-/", SameTextIgnoringCase));
}

}  // namespace

// ArgumentAt counts from 1. Any position outside 1 to the size, including 0 and negatives, gives
// an empty string, just as a present but empty argument does, so the result alone cannot tell the
// two apart.
TEST(ArgumentAt, MissingArgumentsAreEmpty) {
    const std::vector<std::string> arguments = {"src", "", "/S"};
    const struct {
        int n;
        const char* expected;
    } cases[] = {{1, "src"}, {2, ""}, {3, "/S"}, {4, ""}, {0, ""}, {-1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(platform::ArgumentAt(arguments, c.n), c.expected);
    }
}
