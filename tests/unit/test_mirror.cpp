// The mirror over the in-memory system: what the engine removes, in which
// order, and when it removes nothing at all.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
