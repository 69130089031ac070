// The mirror over the in-memory system: what the engine removes, in which
// order, and when it removes nothing at all.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_os.h"

namespace {

using Paths = std::vector<std::string>;

std::string Summary(int copied, int removed, int errors) {
    return std::to_string(copied) + " files copied; " + std::to_string(removed) + " removed; " +
           std::to_string(errors) + " errors.\n";
}

std::string Removed(const Paths& paths) {
    std::string lines;
    for (const std::string& path : paths) lines += "removed '" + path + "'\n";
    return lines;
}

// A source and a destination an earlier run left behind: b and the
// directory old/ are gone from the source since, c is new.
void MirroredTree() {
    fake::Reset();
    fake::Current().linuxCopier = true;
    fake::Add("/src/a", "A");
    fake::Add("/src/c", "C");
    fake::Add("/src/sub/keep", "K");
    fake::Add("/dst/a", "A");
    fake::Add("/dst/b", "B");
    fake::Add("/dst/old/x", "X");
    fake::Add("/dst/old/deep/y", "Y");
    fake::Add("/dst/sub/keep", "K");
    fake::Add("/dst/sub/zap", "Z");
}

TEST(Mirror, RemovesWhatTheSourceLacksAfterTheCopiesInNameOrder) {
    MirroredTree();
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M"}), 0);
    const Paths gone{"/dst/b", "/dst/old/deep/y", "/dst/old/deep", "/dst/old/x", "/dst/old", "/dst/sub/zap"};
    EXPECT_EQ(fake::Current().output, Removed(gone) + Summary(3, 6, 0));
    EXPECT_EQ(fake::Current().removed, gone);
    // A second run finds the tree in step.
    fake::Current().output.clear();
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M"}), 0);
    EXPECT_EQ(fake::Current().output, Summary(3, 0, 0));
}

TEST(Mirror, WithoutRecursionOnlyTheTopFilesAndNeverADirectory) {
    MirroredTree();
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-M"}), 0);
    EXPECT_EQ(fake::Current().removed, Paths{"/dst/b"});
    EXPECT_TRUE(fake::Current().nodes.count("/dst/sub/zap"));
}

TEST(Mirror, WhereTheScanListsFilesAloneDirectoriesAreKnownByTheirFiles) {
    // Windows' rules: no entry of the list stands for a directory. deep/ and
    // deep/er/ hold no file of their own level; blocked is a file where the
    // source now has a directory with a file two levels down.
    fake::Reset();
    fake::Add("/src/deep/er/f", "F");
    fake::Add("/src/blocked/in/g", "G");
    fake::Add("/dst/deep/er/f", "F");
    fake::Add("/dst/deep/er/old", "O");
    fake::Add("/dst/deep/old", "O");
    fake::Add("/dst/blocked", "was a file");
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M"}), 0) << fake::Current().output;
    const Paths gone{"/dst/blocked", "/dst/deep/old", "/dst/deep/er/old"};
    EXPECT_EQ(fake::Current().removed, gone);
    // Names as Windows prints them, unquoted.
    EXPECT_EQ(fake::Current().output,
              "removed /dst/blocked\nremoved /dst/deep/old\nremoved /dst/deep/er/old\n" + Summary(2, 3, 0));
    EXPECT_EQ(fake::Current().nodes.at("/dst/blocked/in/g").contents, "G");
    EXPECT_EQ(fake::Current().nodes.at("/dst/deep/er/f").contents, "F");
}

TEST(Mirror, NothingIsRemovedBelowASourceDirectoryListedInPart) {
    MirroredTree();
    fake::Add("/src/sub/").listError = fake::kAccessDenied;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M", "-C"}), 1);
    // The root was listed completely; sub/ was not.
    EXPECT_EQ(fake::Current().removed, (Paths{"/dst/b", "/dst/old/deep/y", "/dst/old/deep", "/dst/old/x", "/dst/old"}));
    EXPECT_TRUE(fake::Current().nodes.count("/dst/sub/zap"));
}

TEST(Mirror, KeepsWhatIsLeftOutAndReportsAMountPoint) {
    MirroredTree();
    fake::Current().nodes.at("/dst/old/").mountPoint = true;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M", "-X:zap"}), 1);
    EXPECT_EQ(fake::Current().removed, Paths{"/dst/b"});
    EXPECT_NE(fake::Current().output.find("[stderr]zarncopy: kept '/dst/old': is or holds a mount point\n"),
              std::string::npos);
    EXPECT_NE(fake::Current().output.find(Summary(3, 1, 1)), std::string::npos);
}

TEST(Mirror, AnEntryOfTheOtherTypeGoesJustBeforeItsCopy) {
    fake::Reset();
    fake::Current().linuxCopier = true;
    fake::Add("/src/became-file", "F");
    fake::Add("/src/became-dir/in", "I");
    fake::Add("/src/z", "Z");
    fake::Add("/dst/became-file/old", "O");
    fake::Add("/dst/became-dir", "was a file");
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M"}), 0);
    EXPECT_EQ(fake::Current().removed, (Paths{"/dst/became-file/old", "/dst/became-file", "/dst/became-dir"}));
    EXPECT_EQ(fake::Current().copies, (Paths{"/dst/became-file", "/dst/became-dir/in", "/dst/z"}));
    EXPECT_FALSE(fake::Current().nodes.at("/dst/became-file").directory);
    EXPECT_TRUE(fake::Current().nodes.at("/dst/became-dir/").directory);
}

TEST(Mirror, AnotherSpellingOnADestinationThatFoldsCaseStays) {
    fake::Reset();
    fake::Current().linuxCopier = true;
    fake::Current().foldsLetterCase = true;
    fake::Add("/src/foo", "renamed from Foo");
    fake::Add("/dst/Foo", "F");
    fake::Add("/dst/gone", "G");
    fake::Run({"/src", "/dst/", "-M"});
    EXPECT_EQ(fake::Current().removed, Paths{"/dst/gone"});
}

TEST(Mirror, TheCapStopsBeforeTheFirstRemovalPastIt) {
    for (const long long cap : {0LL, 2LL}) {
        MirroredTree();
        fake::Current().maxRemovals = cap;
        EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M", "-C"}), 1) << cap;
        const Paths all{"/dst/b", "/dst/old/deep/y"};
        EXPECT_EQ(fake::Current().removed, Paths(all.begin(), all.begin() + static_cast<Paths::difference_type>(cap)))
            << cap;
        const std::string next = cap == 0 ? "/dst/b" : "/dst/old/deep";
        EXPECT_NE(fake::Current().output.find("more than " + std::to_string(cap) +
                                              " removals (--max-delete): stopped before '" + next + "'"),
                  std::string::npos)
            << fake::Current().output;
    }
}

TEST(Mirror, AFailedRemovalStopsTheRestUnlessContinued) {
    for (const bool keepGoing : {false, true}) {
        MirroredTree();
        fake::Current().nodes.at("/dst/old/x").removeError = fake::kAccessDenied;
        Paths arguments{"/src", "/dst/", "-S", "-M"};
        if (keepGoing) arguments.push_back("-C");
        EXPECT_EQ(fake::Run(arguments), 1);
        const std::string report = "[stderr]zarncopy: cannot remove '/dst/old/x': Text of error 5\n";
        EXPECT_NE(fake::Current().output.find(report), std::string::npos) << fake::Current().output;
        Paths expected{"/dst/b", "/dst/old/deep/y", "/dst/old/deep"};
        if (keepGoing) expected.push_back("/dst/sub/zap");
        EXPECT_EQ(fake::Current().removed, expected);
        EXPECT_NE(fake::Current().output.find(Summary(3, keepGoing ? 4 : 3, 1)), std::string::npos);
    }
}

TEST(Mirror, AStopBeforeOrDuringTheRemovals) {
    MirroredTree();
    fake::Current().stopSignal = 15;
    fake::Current().stopAfterCopies = 3;  // after the last copy
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M"}), 128 + 15);
    EXPECT_TRUE(fake::Current().removed.empty());
    MirroredTree();
    fake::Current().stopSignal = 15;
    fake::Current().stopAfterCopies = 100;
    fake::Current().stopAfterRemovals = 2;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M"}), 128 + 15);
    EXPECT_EQ(fake::Current().removed, (Paths{"/dst/b", "/dst/old/deep/y"}));
    EXPECT_NE(fake::Current().output.find(Summary(3, 2, 0)), std::string::npos);
}

// The tree as a comparable value: each path with its contents and time.
std::string TreeState() {
    std::string state;
    for (const auto& [path, node] : fake::Current().nodes) {
        state += path + "=" + node.contents + "@" + std::to_string(node.time) + "\n";
    }
    return state;
}

// What a run wrote to standard output and to standard error, apart: the
// fake system keeps both in one text, each error line marked.
std::pair<std::string, std::string> Streams(const std::string& output) {
    const std::string mark = "[stderr]";
    std::pair<std::string, std::string> streams;
    std::size_t at = 0;
    for (std::size_t next; (next = output.find(mark, at)) != std::string::npos;) {
        streams.first += output.substr(at, next - at);
        const std::size_t end = output.find('\n', next);
        streams.second += output.substr(next + mark.size(), end - next - mark.size() + 1);
        at = end + 1;
    }
    streams.first += output.substr(at);
    return streams;
}

// A dry run's output in the real run's words: its copies are listed only by
// a dry run, its removals and its summary say what would be done.
std::string AsRealRun(const std::string& dry) {
    std::string real;
    for (std::size_t start = 0, end = 0; start < dry.size(); start = end + 1) {
        end = dry.find('\n', start);
        std::string line = dry.substr(start, end - start + 1);
        if (line.starts_with("would copy ")) continue;
        if (line.starts_with("would remove ")) line.replace(0, 13, "removed ");
        const std::pair<std::string, std::string> words[] = {{" files to copy; ", " files copied; "},
                                                             {" to remove; ", " removed; "}};
        for (const auto& [from, to] : words) {
            if (const std::size_t at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
        }
        real += line;
    }
    return real;
}

// The dry run against the real run on each tree: it changes nothing, and
// its removals, reports, summary and exit code are the real run's. Entries
// under a directory that goes whole, and entries of the wrong type that go
// before their copy, are listed as the real run lists them.
TEST(Mirror, ADryRunListsWhatTheRealRunRemovesAndChangesNothing) {
    struct Row {
        const char* what;
        std::function<void()> tree;
        Paths arguments;
    };
    const auto typesChanged = [] {
        MirroredTree();
        fake::Add("/src/became-file", "F");
        fake::Add("/src/became-dir/in", "I");
        fake::Add("/dst/became-file/old/deeper", "O");
        fake::Add("/dst/became-dir", "was a file");
    };
    const auto mounted = [] {
        MirroredTree();
        fake::Current().nodes.at("/dst/old/").mountPoint = true;
    };
    const auto capped = [] {
        MirroredTree();
        fake::Current().maxRemovals = 3;
    };
    const auto partial = [] {
        MirroredTree();
        fake::Add("/src/sub/").listError = fake::kAccessDenied;
    };
    const auto folding = [] {
        MirroredTree();
        fake::Current().foldsLetterCase = true;
        fake::Add("/dst/A", "other spelling");
    };
    const Row rows[] = {
        {"whole tree", MirroredTree, {"/src", "/dst/", "-S", "-M"}},
        {"top files only", MirroredTree, {"/src", "/dst/", "-M"}},
        {"types changed", typesChanged, {"/src", "/dst/", "-S", "-M"}},
        {"left out and a mount point", mounted, {"/src", "/dst/", "-S", "-M", "-C", "-X:zap"}},
        {"the cap", capped, {"/src", "/dst/", "-S", "-M", "-C"}},
        {"a directory listed in part", partial, {"/src", "/dst/", "-S", "-M", "-C"}},
        {"another spelling", folding, {"/src", "/dst/", "-S", "-M", "-U"}},
        {"refused: source empty", [] { MirroredTree(), fake::Add("/empty/"); }, {"/empty", "/dst/", "-S", "-M"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.tree();
        const std::string before = TreeState();
        Paths dryArguments = row.arguments;
        dryArguments.push_back("-L");
        const int dryExit = fake::Run(dryArguments);
        EXPECT_EQ(TreeState(), before);
        EXPECT_TRUE(fake::Current().removed.empty() && fake::Current().asked.empty());
        const auto [dryOut, dryErr] = Streams(fake::Current().output);
        row.tree();
        EXPECT_EQ(fake::Run(row.arguments), dryExit);
        const auto [realOut, realErr] = Streams(fake::Current().output);
        EXPECT_EQ(AsRealRun(dryOut), realOut);
        EXPECT_EQ(dryErr, realErr);
    }
}

TEST(Mirror, ADryRunAfterTheRealRunListsNothing) {
    MirroredTree();
    fake::Add("/dst/became-file/old", "O");
    fake::Add("/src/became-file", "F");
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M", "-U"}), 0);
    fake::Current().output.clear();
    fake::Current().copies.clear();  // a run of its own: it wrote nothing
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-M", "-U", "-L"}), 0);
    EXPECT_EQ(fake::Current().output, "0 files to copy; 4 up to date; 0 to remove; 0 errors.\n");
}

TEST(Mirror, RefusalsBeforeAnythingIsCopied) {
    struct Row {
        const char* what;
        Paths arguments;
        const char* why;
    };
    const Row rows[] = {
        {"missing source", {"/nowhere", "/dst/", "-M"}, "SOURCE '/nowhere/' cannot be listed"},
        {"empty source", {"/empty", "/dst/", "-M"}, "SOURCE '/empty/' is empty and DEST is not"},
        {"unlistable source", {"/locked", "/dst/", "-M"}, "SOURCE '/locked/' cannot be listed"},
        {"the whole file system", {"/", "/dst/", "-M"}, "a root written as '/' alone"},
    };
    for (const Row& row : rows) {
        MirroredTree();
        fake::Add("/empty/");
        fake::Add("/locked/").listError = fake::kAccessDenied;
        EXPECT_EQ(fake::Run(row.arguments), 1) << row.what;
        EXPECT_EQ(fake::Current().output.find("[stderr]zarncopy: not mirroring: " + std::string(row.why)), 0u)
            << row.what << ": " << fake::Current().output;
        EXPECT_TRUE(fake::Current().removed.empty() && fake::Current().copies.empty()) << row.what;
    }
    // An empty source into an empty destination is no danger.
    MirroredTree();
    fake::Add("/empty/");
    fake::Add("/fresh/");
    EXPECT_EQ(fake::Run({"/empty", "/fresh/", "-M"}), 0);
}

// An empty source refuses only where the removal would take something: what
// a pattern leaves out, and a directory without -S, are no such thing.
TEST(Mirror, AnEmptySourceJudgesTheDestinationAsTheRemovalWould) {
    struct Row {
        const char* what;
        Paths arguments;
        bool refused;
    };
    const Row rows[] = {
        {"only left-out entries", {"/empty", "/dst/", "-S", "-M", "-X:*.keep", "-X:kept/"}, false},
        {"only directories, and no -S", {"/empty", "/dst/", "-M", "-X:*.keep"}, false},
        {"a directory in reach", {"/empty", "/dst/", "-S", "-M", "-X:*.keep"}, true},
        {"a file no pattern leaves out", {"/empty", "/dst/", "-S", "-M", "-X:kept/"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake::Reset();
        fake::Current().linuxCopier = true;
        fake::Add("/empty/");
        fake::Add("/dst/a.keep", "A");
        fake::Add("/dst/kept/x", "X");
        EXPECT_EQ(fake::Run(row.arguments), row.refused ? 1 : 0);
        EXPECT_EQ(fake::Current().output.starts_with("[stderr]zarncopy: not mirroring: SOURCE '/empty/' is empty"),
                  row.refused)
            << fake::Current().output;
        EXPECT_TRUE(fake::Current().removed.empty());
    }
}

}  // namespace
