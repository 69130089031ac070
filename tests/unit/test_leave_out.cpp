// Leave-out patterns against entries of a source tree, compared as each
// build compares names: exactly with "/" natively, and on Windows with "\",
// letter case folded by the system's own fold (a fold of ASCII letters where
// the Windows build's is not at hand) and double-byte characters whole.
#include "platform/leave_out.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "path_rules_for_tests.h"
#include "platform/os.h"

namespace {

using platform::FoldFn;
using platform::LeaveOut;
using platform::PathRules;

#ifdef _WIN32
// The Windows build uses the system's own letter-case fold.
FoldFn WindowsFold() { return platform::os::LetterCaseFold(); }
#else
// Only ASCII a–z are raised to capitals; every other byte, including both bytes of a double-byte
// character, passes through unchanged.
std::string FoldedAscii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}
FoldFn WindowsFold() { return FoldedAscii; }
#endif

// text with each "/" written as the rules' delimiter.
std::string Spelt(std::string text, const PathRules& rules) {
    for (char& c : text) {
        if (c == '/') c = rules.delimiter;
    }
    return text;
}

// Whether pattern leaves out the entry at path (below the source root, "/"
// between levels).
bool Excludes(const std::string& pattern, const std::string& path, bool directory, const PathRules& rules,
              FoldFn fold) {
    // Each call builds a LeaveOut holding just this one pattern, so every row is judged on its
    // own.
    const LeaveOut leaveOut({Spelt(pattern, rules)}, rules, fold);
    const std::string spelt = Spelt(path, rules);
    // The entry is given as its directory part and its final name separately, the same two
    // arguments the direct calls in AnyPatternOfSeveral pass.
    return leaveOut.Excludes(platform::ExtractFilePath(spelt, rules), platform::ExtractFileName(spelt, rules),
                             directory);
}

constexpr bool kFile = false;
constexpr bool kDir = true;

// A pattern without a delimiter matches a name at any depth, and a trailing delimiter limits it to
// directories. A delimiter anywhere else anchors it at the source root, where "*" and "?" never
// cross a delimiter, so "src*o" misses "src/a.o". In sets, a leading "]" and a trailing "-" are
// literal, and an unclosed "[" is an ordinary character.
TEST(LeaveOut, PatternsAgainstPathsOnBothBuilds) {
    struct Case {
        const char* pattern;
        const char* path;
        bool directory;
        bool exact;   // natively
        bool folded;  // on Windows
    };
    const Case cases[] = {
        // A name at any depth.
        {"*.tmp", "a.tmp", kFile, true, true},
        {"*.tmp", "sub/deep/a.tmp", kFile, true, true},
        {"*.tmp", "a.tmp.keep", kFile, false, false},
        {"*.tmp", "sub.tmp/a.c", kFile, false, false},
        {"*.TMP", "a.tmp", kFile, false, true},
        {"build", "build", kFile, true, true},
        {"build", "x/build", kDir, true, true},
        {"Build", "x/build", kDir, false, true},
        {".git", "a/b/.git", kDir, true, true},
        // Wildcards and sets.
        {"*", "anything", kFile, true, true},
        {"?.c", "a.c", kFile, true, true},
        {"?.c", "ab.c", kFile, false, false},
        {"a*b*c", "aXbYc", kFile, true, true},
        {"a*b*c", "acb", kFile, false, false},
        {"*a*a*a", "aaaa", kFile, true, true},
        {"*a*a*a", "aab", kFile, false, false},
        {"[abc].txt", "b.txt", kFile, true, true},
        {"[abc].txt", "d.txt", kFile, false, false},
        {"[abc].txt", "B.txt", kFile, false, true},
        {"[a-c]x", "bx", kFile, true, true},
        {"[a-c]x", "dx", kFile, false, false},
        {"[!a-c]x", "dx", kFile, true, true},
        {"[!a-c]x", "bx", kFile, false, false},
        {"[A-Z]*", "readme", kFile, false, true},
        {"[]]", "]", kFile, true, true},
        {"[!]]", "]", kFile, false, false},
        {"[a-]", "-", kFile, true, true},
        {"[*]", "*", kFile, true, true},
        {"[*]", "a", kFile, false, false},
        {"[", "[", kFile, true, true},
        {"[ab", "[ab", kFile, true, true},
        {"[ab", "a", kFile, false, false},
        // A trailing delimiter: directories only.
        {"build/", "build", kDir, true, true},
        {"build/", "build", kFile, false, false},
        {"build/", "src/build", kDir, true, true},
        {"*/", "x", kDir, true, true},
        // A delimiter elsewhere: the path from the source root.
        {"src/gen", "src/gen", kDir, true, true},
        {"src/gen", "x/src/gen", kDir, false, false},
        {"src/gen", "src/gen/a", kFile, false, false},
        {"SRC/Gen", "src/gen", kDir, false, true},
        {"src/gen/", "src/gen", kDir, true, true},
        {"src/gen/", "src/gen", kFile, false, false},
        {"src/*.o", "src/a.o", kFile, true, true},
        {"src/*.o", "src/sub/a.o", kFile, false, false},
        {"src*o", "src/a.o", kFile, false, false},
        {"*/a.o", "src/a.o", kFile, true, true},
        {"*/a.o", "a.o", kFile, false, false},
        {"s?c/a.o", "src/a.o", kFile, true, true},
        {"/top", "top", kFile, true, true},
        {"/top", "sub/top", kFile, false, false},
        {"/", "top", kDir, false, false},
    };
    // The exact rules pass no fold, so letter case must match byte for byte.
    const PathRules exact = test_rules::PosixRules();
    const PathRules windows = test_rules::WindowsRules();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
        EXPECT_EQ(Excludes(c.pattern, c.path, c.directory, exact, nullptr), c.exact);
        // On Windows the rows use "\\" as the delimiter and the fold, so case-only differences
        // such as "*.TMP" against "a.tmp" match.
        EXPECT_EQ(Excludes(c.pattern, c.path, c.directory, windows, WindowsFold()), c.folded);
    }
}

// With lead bytes, "?" takes a double-byte character whole. Ranges compare such characters whole
// as well: 0x81 0x45 falls between the bounds 0x81 0x40 and 0x81 0x4F, and 0x81 0x50 lies past
// them.
TEST(LeaveOut, DoubleByteCharactersAreSteppedWhole) {
    // "\x95\x5C" is one Shift-JIS character whose second byte is "\".
    const std::string table = "\x95\x5C";
    struct Case {
        std::string pattern;
        std::string path;
        bool excluded;
    };
    const Case cases[] = {
        {table, table, true},  // a name, not the path "\x95" then ""
        {"?", table, true},
        {"??", table, false},
        {"a*", "a" + table, true},
        {"*" + table, "x/ab" + table, true},
        {"[" + table + "]x", table + "x", true},
        {"[\x81\x40-\x81\x4F]", "\x81\x45", true},
        {"[\x81\x40-\x81\x4F]", "\x81\x50", false},
        {table + "/a", table + "/a", true},
        {table + "/a", "a", false},
    };
    const PathRules rules = test_rules::WindowsRules(test_rules::ShiftJis());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " against " + c.path);
        EXPECT_EQ(Excludes(c.pattern, c.path, kFile, rules, nullptr), c.excluded);
    }
}

// A default LeaveOut is empty and excludes nothing, and with several patterns one match is enough.
TEST(LeaveOut, AnyPatternOfSeveral) {
    const PathRules rules = test_rules::PosixRules();
    const LeaveOut none;
    EXPECT_TRUE(none.Empty());
    EXPECT_FALSE(none.Excludes("", "a", false));
    const LeaveOut several({"*.o", "doc/", "src/gen"}, rules, nullptr);
    EXPECT_FALSE(several.Empty());
    EXPECT_TRUE(several.Excludes("x/", "a.o", false));
    EXPECT_TRUE(several.Excludes("x/", "doc", true));
    EXPECT_TRUE(several.Excludes("src/", "gen", false));
    // "doc/" requires a directory, so a file named doc is kept.
    EXPECT_FALSE(several.Excludes("x/", "doc", false));
    // "src/gen" is anchored at the root, so the same name under "x/" is kept.
    EXPECT_FALSE(several.Excludes("x/src/", "gen", false));
}

// Contents are split at LF and each line loses at most one trailing CR. After that, lines that are
// empty, all whitespace, or begin with "#" are dropped, and any other whitespace is kept as part
// of the pattern.
TEST(LeaveOut, PatternsOfFile) {
    struct Case {
        const char* name;
        std::string contents;
        std::vector<std::string> patterns;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"one line without an end", "*.o", {"*.o"}},
        {"lines", "*.o\nbuild/\n", {"*.o", "build/"}},
        {"CR LF line ends", "*.o\r\nbuild/\r\n", {"*.o", "build/"}},
        {"only the last CR goes", "a\r\r\n", {"a\r"}},
        {"comments and blank lines", "# objects\n\n*.o\n   \n\t\n#x\n", {"*.o"}},
        {"a blank line with CR", "\r\n*.o", {"*.o"}},
        {"# not first is part of the pattern", "a#b\n", {"a#b"}},
        {"spaces around a pattern stay", " a b \n", {" a b "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::PatternsOfFile(c.contents), c.patterns);
    }
}

}  // namespace
