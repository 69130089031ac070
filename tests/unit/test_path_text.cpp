// Path texts: searching, delimiters, splitting and mapping to the destination.
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include "path_rules_for_tests.h"

#include <string>

namespace {

using test_rules::ShiftJis;
using test_rules::WindowsRules;
using test_rules::PosixRules;

using platform::LeadBytes;
using platform::PathRules;

// "\x95\x5C" is one Shift-JIS character whose second byte is 0x5C.
const std::string kTable = "\x95\x5C";

// AnsiPos gives the 1-based byte position of the pattern's first match, or 0 when there is none,
// when the pattern is empty, or when it is longer than the text. With Shift-JIS lead bytes, a
// match counts only if it starts on a character boundary. For example, in "a\\b\\" the first
// backslash is byte 2.
TEST(AnsiPos, FindsOnlyOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string text;
        std::size_t shiftJis;    // answer with Shift-JIS lead bytes
        std::size_t singleByte;  // answer without lead bytes
    };
    // Trace of "backslash after a trail byte 0x5C", bytes 95 5C 5C 78: with lead bytes, 95 5C is
    // one character, so the first free backslash is byte 3. Without lead bytes, byte 2 already
    // matches. "pattern across two characters" matches at byte 2 only on a single-byte page,
    // because with lead bytes that byte is a trail byte.
    const Case cases[] = {
        {"no backslash", "\\", "abc", 0, 0},
        {"empty text", "\\", "", 0, 0},
        {"empty pattern", "", "abc", 0, 0},
        {"pattern longer than text", "abcd", "abc", 0, 0},
        {"first of two", "\\", "a\\b\\", 2, 2},
        {"backslash alone", "\\", "\\", 1, 1},
        {"forward slash is no backslash", "\\", "D:/out", 0, 0},
        {"trail byte 0x5C", "\\", kTable, 0, 2},
        {"backslash after a trail byte 0x5C", "\\", kTable + "\\x", 3, 2},
        {"backslash after text and a trail byte", "\\", "a" + kTable + "\\", 4, 3},
        // (81 81)(81 5C): the last 0x5C is a trail byte.
        {"lead byte run", "\\", "\x81\x81\x81\\", 0, 4},
        {"pattern across two characters", "\x5C\x81", kTable + "\x81\x40", 0, 2},
        {"double-byte pattern", "\x81\x40", "a\x81\x40", 2, 2},
        {"text pattern at the end", "ab", "xxab", 3, 3},
        {"lead byte as the last byte", "\x81", "a\x81", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::AnsiPos(c.pattern, c.text, ShiftJis()), c.shiftJis);
        // An empty LeadBytes set makes every byte a character of its own, which gives the
        // singleByte column.
        EXPECT_EQ(platform::AnsiPos(c.pattern, c.text, LeadBytes{}), c.singleByte);
    }
}

// HasDelimiter looks for a backslash anywhere that is a character of its own. EndsWithDelimiter
// checks only the last character. Under Windows rules, neither a forward slash nor a drive colon
// counts, as the "dir/" and "C:" rows show.
TEST(PathText, DelimiterTests) {
    struct Case {
        std::string text;
        bool hasDelimiter;
        bool endsWithDelimiter;
    };
    const Case cases[] = {
        {"", false, false},
        {"\\", true, true},
        {"C:", false, false},
        {"C:\\", true, true},
        {"C:\\dir", true, false},
        {"dir/", false, false},
        {kTable, false, false},
        {kTable + "\\", true, true},
        {"a" + kTable, false, false},
        // Lead, lead, 0x5C: the 0x5C stands alone and is a backslash.
        {"\x81\x81\x5C", true, true},
        {"x\x81", false, false},
    };
    // Every row uses Shift-JIS lead bytes, so a 0x5C that follows a lead byte is a trail byte and
    // not a delimiter.
    const PathRules rules = WindowsRules(ShiftJis());
    for (const Case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(platform::HasDelimiter(c.text, rules), c.hasDelimiter);
        EXPECT_EQ(platform::EndsWithDelimiter(c.text, rules), c.endsWithDelimiter);
    }
    // On a single-byte code page the same 0x5C is a backslash.
    EXPECT_TRUE(platform::HasDelimiter(kTable, WindowsRules()));
    // Without lead bytes, both answers flip to true for the same two bytes of kTable.
    EXPECT_TRUE(platform::EndsWithDelimiter(kTable, WindowsRules()));
}

// IncludeTrailingBackslash appends a backslash only when the text's last character is not already
// one. An empty text becomes a single backslash. A forward slash does not count, so "D:/out/"
// still gets one. A doubled backslash is left as it is.
TEST(PathText, IncludeTrailingBackslash) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", "\\"},
        {"C:", "C:\\"},
        {"C:\\", "C:\\"},
        {"\\", "\\"},
        {"src", "src\\"},
        {"D:\\out\\", "D:\\out\\"},
        {"E:\\Backup\\\\", "E:\\Backup\\\\"},
        {"D:/out/", "D:/out/\\"},
        {"C:\\" + kTable, "C:\\" + kTable + "\\"},
        {"C:\\" + kTable + "\\", "C:\\" + kTable + "\\"},
    };
    const PathRules rules = WindowsRules(ShiftJis());
    for (const Case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(platform::IncludeTrailingBackslash(c.text, rules), c.expected);
    }
    // On a single-byte code page, kTable's last byte is a backslash, so nothing is appended.
    EXPECT_EQ(platform::IncludeTrailingBackslash("C:\\" + kTable, WindowsRules()), "C:\\" + kTable);
}

// ExtractFilePath keeps everything up to and including the last backslash or colon that is a
// character of its own; ExtractFileName is the rest. In every row the two parts concatenate back
// to the path, for example "C:\\a:b" splits into "C:\\a:" and "b". The colon need not be a
// drive's.
TEST(PathText, ExtractFilePathAndName) {
    struct Case {
        std::string path;
        std::string directory;
        std::string name;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f.txt", "", "f.txt"},
        {"C:\\Data\\f.txt", "C:\\Data\\", "f.txt"},
        {"C:\\Tools\\zarncopy.exe", "C:\\Tools\\", "zarncopy.exe"},
        {"dir\\", "dir\\", ""},
        {"\\", "\\", ""},
        {"C:", "C:", ""},
        {"C:f.txt", "C:", "f.txt"},
        {"C:\\a:b", "C:\\a:", "b"},
        {"nope:", "nope:", ""},
        {"D:/out", "D:", "/out"},
        {"a/b", "", "a/b"},
        {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
        {"E:\\Backup\\\\", "E:\\Backup\\\\", ""},
        {"C:\\" + kTable, "C:\\", kTable},
        {"C:\\" + kTable + "\\f", "C:\\" + kTable + "\\", "f"},
        {"C:\\" + kTable + "\\", "C:\\" + kTable + "\\", ""},
        // A lead byte takes a colon after it along.
        {"\x81:x", "", "\x81:x"},
    };
    // These are Shift-JIS rules, so 0x5C and ':' bytes that follow a lead byte are never split
    // points.
    const PathRules rules = WindowsRules(ShiftJis());
    for (const Case& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(platform::ExtractFilePath(c.path, rules), c.directory);
        EXPECT_EQ(platform::ExtractFileName(c.path, rules), c.name);
    }
    // Without lead bytes the 0x5C and the colon are delimiters.
    EXPECT_EQ(platform::ExtractFilePath("C:\\" + kTable, WindowsRules()), "C:\\" + kTable);
    // The last byte 0x5C is taken as a delimiter here, so the name is empty and the whole text is
    // the path.
    EXPECT_EQ(platform::ExtractFileName("C:\\" + kTable, WindowsRules()), "");
    // Without lead bytes, the colon is a character of its own and ends the path part.
    EXPECT_EQ(platform::ExtractFilePath("\x81:x", WindowsRules()), "\x81:");
}

// MapToDestination swaps only the leading sourceRoot for destRoot and copies the remainder byte
// for byte. Trace of "src\\src\\src\\x": only the first four bytes "src\\" are replaced, giving
// "dst\\src\\src\\x". The call takes no PathRules.
TEST(PathText, MapToDestinationReplacesOnlyTheRoot) {
    struct Case {
        const char* entry;
        const char* sourceRoot;
        const char* destRoot;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Data\\Sub\\File.txt", "C:\\Data\\", "E:\\Backup\\", "E:\\Backup\\Sub\\File.txt"},
        // The root's text later in the path is part of the path, in any case.
        {"a\\data\\f", "a\\", "b\\", "b\\data\\f"},
        {"a\\datb\\f", "a\\", "b\\", "b\\datb\\f"},
        {"src\\oldsrc\\a.c", "src\\", "dst\\", "dst\\oldsrc\\a.c"},
        {"src\\SRC\\x.txt", "src\\", "dst\\", "dst\\SRC\\x.txt"},
        {"src\\src\\src\\x", "src\\", "dst\\", "dst\\src\\src\\x"},
        {"\\Windows\\win.ini", "\\", "D:\\Save\\", "D:\\Save\\Windows\\win.ini"},
        // Destination inside the source: the inserted root is not looked at.
        {"C:\\Data\\Backup\\x.txt", "C:\\Data\\", "C:\\Data\\Backup\\", "C:\\Data\\Backup\\Backup\\x.txt"},
        {"C:\\Data\\x.txt", "C:\\Data\\", "C:\\Data\\Backup\\", "C:\\Data\\Backup\\x.txt"},
        // Letter case and bytes of both parts are kept as they are.
        {"Src\\\x95\x5C\\X.TXT", "Src\\", "d:\\Out\\", "d:\\Out\\\x95\x5C\\X.TXT"},
        {"C:\\", "C:\\", "D:\\", "D:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The three arguments are the entry's full path, the source root it starts with, and the
        // destination root.
        EXPECT_EQ(platform::MapToDestination(c.entry, c.sourceRoot, c.destRoot), c.expected);
    }
}

// The table above maps these two to "b\\data\\f" and "b\\datb\\f"; this test states the same
// requirement as an inequality.
TEST(PathText, MapToDestinationKeepsFilesApart) {
    // Two files that differ only in the root's text must land apart.
    EXPECT_NE(platform::MapToDestination("a\\data\\f", "a\\", "b\\"),
              platform::MapToDestination("a\\datb\\f", "a\\", "b\\"));
}

// IsAtOrBelow is true when the path equals the root, equals it without its trailing delimiter, or
// continues it after a delimiter that is a character of its own. The "dst2" sibling fails because
// the byte after "Z:\\dst" is '2'. An empty root never matches.
TEST(PathText, IsAtOrBelow) {
    struct Case {
        const char* name;
        std::string path;
        std::string root;
        bool shiftJis;  // with Shift-JIS lead bytes
        bool expected;
    };
    const Case cases[] = {
        {"the root itself", "Z:\\dst\\", "Z:\\dst\\", false, true},
        {"the root without its delimiter", "Z:\\dst", "Z:\\dst\\", false, true},
        {"a directory below", "Z:\\dst\\a\\b\\", "Z:\\dst\\", false, true},
        {"a sibling that starts alike", "Z:\\dst2\\", "Z:\\dst\\", false, false},
        {"the parent", "Z:\\", "Z:\\dst\\", false, false},
        {"below a drive's root", "Z:\\dst\\", "Z:\\", false, true},
        {"below the top of the tree", "\\dst\\", "\\", false, true},
        {"an empty root is no root", "dst\\", "", false, false},
        {"elsewhere", "Y:\\dst\\", "Z:\\dst\\", false, false},
        // The root's last byte is a lead byte; in the path it takes the
        // backslash after it as its trail byte, so no delimiter follows.
        {"a root that ends inside a character", "Z:\\\x95\\x\\", "Z:\\\x95", true, false},
        {"the same bytes, single-byte code page", "Z:\\\x95\\x\\", "Z:\\\x95", false, true},
        {"below a name with a trail byte 0x5C", "Z:\\" + kTable + "\\x\\", "Z:\\" + kTable + "\\", true, true},
    };
    for (const Case& c : cases) {
        // Each row chooses its own lead bytes, because the same bytes answer differently with and
        // without them.
        const PathRules rules = WindowsRules(c.shiftJis ? ShiftJis() : LeadBytes{});
        EXPECT_EQ(platform::IsAtOrBelow(c.path, c.root, rules), c.expected) << c.name;
    }
    EXPECT_TRUE(platform::IsAtOrBelow("/tmp/dst/a", "/tmp/dst/", PosixRules()));
    // Under POSIX rules, the root's trailing backslash is an ordinary byte, so the root is not
    // shortened to "/tmp/dst\\a". The path is then shorter than the root and is not below it.
    EXPECT_FALSE(platform::IsAtOrBelow("/tmp/dst\\a", "/tmp/dst\\a\\", PosixRules()));
}

// ResolvesAsNamed is true only where the part of fullPath below fullRoot equals the part of
// finalPath below finalRoot. Trace: "Z:\\out\\a\\b\\" leaves "a\\b\\" and finalRoot + "\\a\\b"
// leaves "a\\b", so they agree. A link to "a\\a", a short name, or a path outside either root
// breaks this.
TEST(PathText, ResolvesAsNamed) {
    // Full paths as the system completes them, final paths with every link
    // resolved; the root sits at /data/dst, reached through a link named out.
    const std::string fullRoot = "Z:\\out\\";
    // Unlike fullRoot, the final root carries a "\\\\?\\" prefix and no trailing backslash, so
    // each root is matched in its own form.
    const std::string finalRoot = "\\\\?\\Z:\\data\\dst";
    struct Case {
        const char* name;
        std::string fullPath;
        std::string finalPath;
        bool expected;
    };
    const Case cases[] = {
        {"the root, through its own link", "Z:\\out\\", finalRoot, true},
        {"a plain directory below", "Z:\\out\\a\\b\\", finalRoot + "\\a\\b", true},
        {"a link pointing out of the root", "Z:\\out\\a\\", "\\\\?\\Z:\\elsewhere", false},
        {"a link to a sibling", "Z:\\out\\a\\", finalRoot + "\\b", false},
        {"below a link to a sibling", "Z:\\out\\a\\c\\", finalRoot + "\\b\\c", false},
        {"a link to a directory deeper down", "Z:\\out\\a\\", finalRoot + "\\a\\a", false},
        {"a link to the root", "Z:\\out\\a\\", finalRoot, false},
        {"a short name for another directory", "Z:\\out\\PROJ~YP0\\", finalRoot + "\\PROJECTREPORTS", false},
        {"a full path outside the root", "Z:\\data\\dst\\a\\", finalRoot + "\\a", false},
        {"a name that only starts like the root", "Z:\\outer\\a\\", finalRoot + "er\\a", false},
    };
    for (const Case& c : cases) {
        // Windows rules without lead bytes are used for every row.
        EXPECT_EQ(platform::ResolvesAsNamed(c.fullPath, fullRoot, c.finalPath, finalRoot, WindowsRules()),
                  c.expected)
            << c.name;
    }
}

// Under POSIX rules only '/' is a delimiter. Despite its name, IncludeTrailingBackslash appends
// '/' here, so "a\\" becomes "a\\/".
TEST(PathText, PosixRules) {
    const PathRules rules = PosixRules();
    EXPECT_TRUE(platform::HasDelimiter("/tmp", rules));
    EXPECT_FALSE(platform::HasDelimiter("C:\\tmp", rules));
    EXPECT_TRUE(platform::EndsWithDelimiter("out/", rules));
    EXPECT_FALSE(platform::EndsWithDelimiter("out\\", rules));

    EXPECT_EQ(platform::IncludeTrailingBackslash("", rules), "/");
    EXPECT_EQ(platform::IncludeTrailingBackslash("/tmp", rules), "/tmp/");
    EXPECT_EQ(platform::IncludeTrailingBackslash("/tmp/", rules), "/tmp/");
    EXPECT_EQ(platform::IncludeTrailingBackslash("a\\", rules), "a\\/");
    EXPECT_EQ(platform::IncludeTrailingBackslash("C:", rules), "C:/");

    // No drive prefixes: a colon is an ordinary character, so is a backslash.
    EXPECT_EQ(platform::ExtractFilePath("/home/u/f.txt", rules), "/home/u/");
    EXPECT_EQ(platform::ExtractFileName("/home/u/f.txt", rules), "f.txt");
    // The colon is ordinary here, so "C:f" has no path part at all.
    EXPECT_EQ(platform::ExtractFilePath("C:f", rules), "");
    EXPECT_EQ(platform::ExtractFileName("a:b/c:d", rules), "c:d");
    EXPECT_EQ(platform::ExtractFilePath("a:b/c:d", rules), "a:b/");
    EXPECT_EQ(platform::ExtractFileName("dir\\f", rules), "dir\\f");
    // A lone '/' is all path and no name.
    EXPECT_EQ(platform::ExtractFilePath("/", rules), "/");
}

}  // namespace
