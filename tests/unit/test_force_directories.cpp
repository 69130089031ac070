// The directory-creation walk over an in-memory file system.
#include "platform/force_directories.h"

#include <gtest/gtest.h>

#include "path_rules_for_tests.h"

#include <set>
#include <string>
#include <vector>

#include "platform/failures.h"

namespace {

using test_rules::ShiftJis;
using test_rules::WindowsRules;
using test_rules::PosixRules;

using platform::DirectoryOps;
using platform::LeadBytes;
using platform::PathRules;
using Paths = std::vector<std::string>;

// Existing directories by exact path; records every call made to it.
struct FakeFileSystem {
    // Paths are compared as exact strings with no normalising, so each case pins the precise
    // spelling of every level the walk passes.
    std::set<std::string> directories;
    std::set<std::string> refused;  // creating these fails
    // Calls are recorded in the order they were made, with repeats kept, so the tests also check
    // order and count.
    Paths existsCalls;
    Paths createCalls;

    // The context must point to a FakeFileSystem; Ops supplies this.
    static bool Exists(const std::string& path, void* context) {
        auto& fs = *static_cast<FakeFileSystem*>(context);
        fs.existsCalls.push_back(path);
        return fs.directories.count(path) != 0;
    }

    // Insert reports false for a path already present, so a walk that tried to create an existing
    // level would see a failure.
    static bool Create(const std::string& path, void* context) {
        auto& fs = *static_cast<FakeFileSystem*>(context);
        fs.createCalls.push_back(path);
        if (fs.refused.count(path) != 0) return false;
        return fs.directories.insert(path).second;
    }

    // The ops hold a raw pointer to this object, which must outlive every walk that uses them.
    DirectoryOps Ops() { return DirectoryOps{&Exists, &Create, this}; }
};

struct WalkCase {
    const char* name;
    std::string path;
    std::set<std::string> existing;
    Paths created;  // in the order of creation
};

// Each case gets a fresh file system holding only its existing directories. Every walk here is
// expected to succeed, and only the create calls are compared.
void ExpectWalks(const std::vector<WalkCase>& cases, const PathRules& rules) {
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": \"" + c.path + "\"");
        FakeFileSystem fs;
        fs.directories = c.existing;
        EXPECT_TRUE(platform::ForceDirectories(c.path, rules, fs.Ops()));
        EXPECT_EQ(fs.createCalls, c.created);
    }
}

// Levels are created from the outside in, and trailing backslashes are dropped however many there
// are. Inner doubled backslashes stay in the level's spelling, as in "C:\\a\\\\b". Leading dot
// levels and the UNC server and share are never created; for "\\\\server\\share\\dir\\" only the
// dir level is.
TEST(ForceDirectories, CreatesMissingLevelsOutermostFirst) {
    const std::vector<WalkCase> cases = {
        {"existing chain", "C:\\Data\\Sub\\", {"C:\\Data", "C:\\Data\\Sub"}, {}},
        {"all missing", "C:\\a\\b\\c\\", {}, {"C:\\a", "C:\\a\\b", "C:\\a\\b\\c"}},
        {"no trailing backslash", "C:\\a\\b", {}, {"C:\\a", "C:\\a\\b"}},
        {"outer levels exist", "C:\\a\\b\\c\\", {"C:\\a"}, {"C:\\a\\b", "C:\\a\\b\\c"}},
        {"root-relative", "\\top\\sub\\", {}, {"\\top", "\\top\\sub"}},
        {"drive-relative", "C:rel\\", {}, {"C:rel"}},
        {"doubled final backslash", "E:\\Backup\\\\", {}, {"E:\\Backup"}},
        {"tripled final backslash", "E:\\Backup\\\\\\", {}, {"E:\\Backup"}},
        {"doubled inner backslash", "C:\\a\\\\b\\", {}, {"C:\\a", "C:\\a\\\\b"}},
        {"UNC directory", "\\\\server\\share\\dir\\", {}, {"\\\\server\\share\\dir"}},
        {"relative", "out\\", {}, {"out"}},
        {"relative, two levels", "backup\\sub\\", {}, {"backup", "backup\\sub"}},
        {"short first level", "ab\\", {}, {"ab"}},
        {"one-byte first level", "a\\b\\", {}, {"a", "a\\b"}},
        {"dot first", ".\\out\\", {}, {".\\out"}},
        {"dot-dot first", "..\\out\\", {}, {"..\\out"}},
        {"two dot-dots", "..\\..\\out\\", {}, {"..\\..\\out"}},
        {"dot in the middle", "C:\\a\\.\\b\\", {}, {"C:\\a", "C:\\a\\.\\b"}},
        // "nope:" ends like a drive prefix and stands in for one.
        {"name ending in a colon", "nope:\\x\\", {}, {"nope:\\x"}},
    };
    ExpectWalks(cases, WindowsRules());
}

// The file system is empty here, yet no create call is made, so these prefixes are taken as
// already there without asking.
TEST(ForceDirectories, NeverCreatesRootsOrDots) {
    const std::vector<WalkCase> cases = {
        {"backslash alone", "\\", {}, {}},
        {"two backslashes", "\\\\", {}, {}},
        {"drive", "X:", {}, {}},
        {"drive root", "X:\\", {}, {}},
        {"drive root, doubled", "X:\\\\", {}, {}},
        {"UNC share root", "\\\\server\\share\\", {}, {}},
        {"UNC share without backslash", "\\\\server\\share", {}, {}},
        {"UNC server", "\\\\server", {}, {}},
        {"dot", ".", {}, {}},
        {"dot-dot", "..", {}, {}},
        {"dot with backslash", ".\\", {}, {}},
        {"dot-dot with backslash", "..\\", {}, {}},
        {"dots", "..\\.\\..\\", {}, {}},
        {"colon name alone", "nope:", {}, {}},
    };
    ExpectWalks(cases, WindowsRules());
}

TEST(ForceDirectories, ExistingDirectoryStopsTheWalk) {
    FakeFileSystem fs;
    // Only the innermost level is listed, so the test passes only if the walk checks the innermost
    // level first and goes no further up.
    fs.directories = {"C:\\a\\b\\c"};  // parents not even listed
    EXPECT_TRUE(platform::ForceDirectories("C:\\a\\b\\c\\", WindowsRules(), fs.Ops()));
    // Exactly one Exists call shows the walk stops at the first level it finds.
    EXPECT_EQ(fs.existsCalls, (Paths{"C:\\a\\b\\c"}));
    EXPECT_TRUE(fs.createCalls.empty());
}

// An empty path throws EInOutError with code 3 before any callback runs.
TEST(ForceDirectories, EmptyPathRaises) {
    FakeFileSystem fs;
    try {
        platform::ForceDirectories("", WindowsRules(), fs.Ops());
        // This line is reached only if no exception was thrown.
        ADD_FAILURE() << "no EInOutError";
    } catch (const platform::EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, 3);
        EXPECT_EQ(e.Message(), "Unable to create directory");
        EXPECT_STREQ(e.ClassName(), "EInOutError");
    }
    EXPECT_TRUE(fs.existsCalls.empty());
    EXPECT_TRUE(fs.createCalls.empty());
}

// A refused create makes the walk return false at once, and levels made before it stay. For
// "middle level", "C:\\a" is made, "C:\\a\\b" is refused, and the c and d levels are never tried.
TEST(ForceDirectories, FailingLevelStopsTheWalk) {
    struct Case {
        const char* name;
        std::string path;
        std::string refused;
        Paths attempts;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"middle level", "C:\\a\\b\\c\\d\\", "C:\\a\\b", {"C:\\a", "C:\\a\\b"}, {"C:\\a"}},
        {"outermost level", "C:\\a\\b\\", "C:\\a", {"C:\\a"}, {}},
        {"innermost level", "C:\\a\\b\\", "C:\\a\\b", {"C:\\a", "C:\\a\\b"}, {"C:\\a"}},
        {"relative", "out\\sub\\", "out", {"out"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileSystem fs;
        fs.refused = {c.refused};
        EXPECT_FALSE(platform::ForceDirectories(c.path, WindowsRules(), fs.Ops()));
        EXPECT_EQ(fs.createCalls, c.attempts);
        // What is left is exactly the levels created before the refusal, since nothing is removed.
        EXPECT_EQ(fs.directories, c.left);
    }
}

TEST(ForceDirectories, LevelThatIsAFile) {
    // A file where a directory should be: it is no directory and cannot be
    // made one, so the walk fails there and nothing below it is attempted.
    FakeFileSystem fs;
    fs.directories = {"D:\\out"};
    fs.refused = {"D:\\out\\file.txt"};
    EXPECT_FALSE(platform::ForceDirectories("D:\\out\\file.txt\\sub\\", WindowsRules(), fs.Ops()));
    // "D:\\out" exists, so the walk makes one attempt at "D:\\out\\file.txt", is refused there,
    // and tries nothing deeper.
    EXPECT_EQ(fs.createCalls, (Paths{"D:\\out\\file.txt"}));
}

TEST(ForceDirectories, DoubleByteNameEndingIn5C) {
    // "\x95\x5C" is one character: its 0x5C is no backslash and must not be cut.
    const std::vector<WalkCase> cases = {
        {"with backslash", "C:\\\x95\x5C\\", {}, {"C:\\\x95\x5C"}},
        {"without backslash", "C:\\\x95\x5C", {}, {"C:\\\x95\x5C"}},
        {"with a level below", "C:\\\x95\x5C\\sub\\", {}, {"C:\\\x95\x5C", "C:\\\x95\x5C\\sub"}},
        {"existing", "C:\\\x95\x5C\\", {"C:\\\x95\x5C"}, {}},
        {"relative", "\x95\x5C\\", {}, {"\x95\x5C"}},
        {"inner level", "D:\\x\x95\x5C\\y\\", {}, {"D:\\x\x95\x5C", "D:\\x\x95\x5C\\y"}},
    };
    // With Shift-JIS lead bytes, 0x95 takes the following 0x5C as its trail byte, so the pair
    // stays one character inside one level name.
    ExpectWalks(cases, WindowsRules(ShiftJis()));

    // Without lead bytes the 0x5C is a backslash and ends the name.
    FakeFileSystem fs;
    // Without lead bytes, the same path splits at the 0x5C, leaving only "C:\\\x95" to create.
    EXPECT_TRUE(platform::ForceDirectories("C:\\\x95\x5C", WindowsRules(), fs.Ops()));
    EXPECT_EQ(fs.createCalls, (Paths{"C:\\\x95"}));
}

// Only "/" separates levels, and only a leading "/" is a root. This is why "C:/d/" creates "C:" as
// an ordinary level.
TEST(ForceDirectories, PosixRules) {
    const std::vector<WalkCase> cases = {
        {"absolute", "/tmp/a/b/", {"/tmp"}, {"/tmp/a", "/tmp/a/b"}},
        {"relative", "rel/x", {}, {"rel", "rel/x"}},
        {"root", "/", {}, {}},
        {"doubled slash", "out//", {}, {"out"}},
        {"dots", "./../x/", {}, {"./../x"}},
        {"colon is an ordinary character", "C:/d/", {}, {"C:", "C:/d"}},
        {"backslash is an ordinary character", "a\\b/", {}, {"a\\b"}},
    };
    ExpectWalks(cases, PosixRules());
}

// RootLength is the length of the prefix the walk never creates. For example, "\\\\server\\share"
// counts all 14 bytes and adds the backslash after it when present, "C:rel" counts only its
// drive's 2, and a POSIX path counts only a leading "/".
TEST(RootLength, PartNeverCreated) {
    struct Case {
        std::string path;
        std::size_t windows;
        std::size_t posix;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"out\\x", 0, 0},
        {".", 0, 0},
        {"C:", 2, 0},
        {"C:\\", 3, 0},
        {"C:\\Data\\x", 3, 0},
        {"C:rel", 2, 0},
        {"\\", 1, 0},
        {"\\Windows", 1, 0},
        {"\\\\server", 8, 0},
        {"\\\\server\\share", 14, 0},
        {"\\\\server\\share\\", 15, 0},
        {"\\\\server\\share\\dir\\x", 15, 0},
        {"/", 0, 1},
        {"/home/u", 0, 1},
        {"\x95:", 0, 0},  // a lead byte and its trail byte, no drive
    };
    // The Windows rules carry Shift-JIS lead bytes, so in the last row ":" is read as a trail byte
    // and no drive is found.
    const PathRules windows = WindowsRules(ShiftJis());
    const PathRules posix = PosixRules();
    for (const Case& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(platform::RootLength(c.path, windows), c.windows);
        EXPECT_EQ(platform::RootLength(c.path, posix), c.posix);
    }
}

}  // namespace

// A destination may have tens of thousands of levels (the command line
// allows 32 KiB); the walk must not run out of stack on the way up.
TEST(ForceDirectories, ThousandsOfMissingLevels) {
    // Twenty thousand "a\\" levels make a 40'000-byte path.
    constexpr std::size_t kLevels = 20000;
    std::string path;
    for (std::size_t i = 0; i < kLevels; ++i) path += "a\\";
    struct Counts {
        std::size_t exists = 0;
        std::size_t created = 0;
        std::size_t lastLength = 0;
        bool inOrder = true;
    } counts;
    // The lambdas capture nothing, so their state reaches them only through the context pointer.
    const DirectoryOps ops{
        [](const std::string&, void* context) {
            // Every level reports missing, so the walk must check each of the 20'000 levels and
            // create all of them.
            ++static_cast<Counts*>(context)->exists;
            return false;
        },
        [](const std::string& level, void* context) {
            auto& c = *static_cast<Counts*>(context);
            // Each created level must be longer than the one before and end in 'a', so levels come
            // outermost first without trailing backslashes.
            c.inOrder = c.inOrder && level.size() > c.lastLength && level.back() == 'a';
            c.lastLength = level.size();
            ++c.created;
            return true;
        },
        &counts};
    EXPECT_TRUE(platform::ForceDirectories(path, WindowsRules(), ops));
    EXPECT_EQ(counts.exists, kLevels);
    EXPECT_EQ(counts.created, kLevels);
    EXPECT_TRUE(counts.inOrder);
    // The last level is the whole path without its final backslash, 39'999 bytes.
    EXPECT_EQ(counts.lastLength, path.size() - 1);
}
