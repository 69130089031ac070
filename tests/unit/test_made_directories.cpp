// The ledger of directories a run made: which the pass takes back when it
// stops (those made ahead of it that no entry up to its position needed,
// deepest first whatever the order recorded), and which source directory
// each stands for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/made_directories.h"

namespace {

using platform::posix::MadeDirectories;

// The pass made d/ for entry 0; a worker made e/, e/f/ for entry 5 and g/
// for entry 9; the pass then reached entry 5 itself (its Copy touches e/f/).
MadeDirectories Ledger(bool passReachedFive) {
    MadeDirectories made;
    made.SetRoots("src/", "dst/");
    made.Add("dst/d/", 0, false);
    made.Touch("src/d/x", "dst/d/x", 0);
    made.Add("dst/e/", 5, true);
    made.Add("dst/e/f/", 5, true);
    made.Touch("src/e/f/y", "dst/e/f/y", 5);
    made.Add("dst/g/", 9, true);
    made.Touch("src/g/z", "dst/g/z", 9);
    if (passReachedFive) made.Touch("src/e/f/y", "dst/e/f/y", 5);
    return made;
}

TEST(MadeDirectories, TakenBackPastAStop) {
    const struct {
        int position;
        std::vector<std::string> takenBack;
    } cases[] = {
        {0, {"dst/e/f/", "dst/g/", "dst/e/"}},  // deepest first, then latest first
        {4, {"dst/e/f/", "dst/g/", "dst/e/"}},
        {5, {"dst/g/"}},                       // entry 5 needed e/ and e/f/
        {8, {"dst/g/"}},
        {9, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ledger(false).AheadOf(static_cast<std::size_t>(c.position)), c.takenBack) << c.position;
    }
}

TEST(MadeDirectories, AnEarlierEntryThatNeedsADirectoryKeepsIt) {
    // A worker made e/f/ for entry 7; the pass at entry 3 wrote into e/f/
    // as well, so a stop at 3 keeps it, and its parent.
    MadeDirectories made;
    made.SetRoots("src/", "dst/");
    made.Add("dst/e/", 7, true);
    made.Add("dst/e/f/", 7, true);
    made.Touch("src/e/f/late", "dst/e/f/late", 7);
    made.Touch("src/e/f/early", "dst/e/f/early", 3);
    EXPECT_EQ(made.AheadOf(3), std::vector<std::string>{});
    EXPECT_EQ(made.AheadOf(2), (std::vector<std::string>{"dst/e/f/", "dst/e/"}));
}

TEST(MadeDirectories, EachStandsForItsSourceDirectory) {
    MadeDirectories made = Ledger(true);
    made.Drop("dst/g/");
    std::vector<std::string> pairs;
    for (const MadeDirectories::Made& m : made.TakeAll()) pairs.push_back(m.target + " <- " + m.source);
    EXPECT_EQ(pairs, (std::vector<std::string>{"dst/e/f/ <- src/e/f/", "dst/e/ <- src/e/", "dst/d/ <- src/d/"}));
    EXPECT_TRUE(made.Empty());
}

TEST(MadeDirectories, AChildRecordedBeforeItsParentStillComesFirst) {
    // Two workers: one made e/ and was about to record it when the other,
    // finding e/ there, made and recorded e/f/g/ and e/f/.
    MadeDirectories made;
    made.SetRoots("src/", "dst/");
    made.Add("dst/e/f/g/", 6, true);
    made.Add("dst/e/f/", 6, true);
    made.Add("dst/e/", 5, true);
    made.Add("dst/h/", 7, true);
    // Taken back past a stop: children before parents, or e/ would stay.
    EXPECT_EQ(made.AheadOf(4), (std::vector<std::string>{"dst/e/f/g/", "dst/e/f/", "dst/h/", "dst/e/"}));
    // Finished: a parent gets its mode and time only after its children.
    std::vector<std::string> order;
    for (const MadeDirectories::Made& m : made.TakeAll()) order.push_back(m.target);
    EXPECT_EQ(order, (std::vector<std::string>{"dst/e/f/g/", "dst/e/f/", "dst/h/", "dst/e/"}));
}

TEST(MadeDirectories, EachLevelMapsToItsSourceDirectory) {
    MadeDirectories made;
    made.SetRoots("/data/src/", "out/dst/");
    EXPECT_EQ(made.SourceOf("out/dst/"), "/data/src/");
    EXPECT_EQ(made.SourceOf("out/dst/a/b/"), "/data/src/a/b/");
    EXPECT_EQ(made.SourceOf("out/"), "");  // above the destination root
}

TEST(MadeDirectories, LevelsAboveTheSourceRootStandForNothing) {
    // Roots of different depth: the destination's extra level has no source.
    MadeDirectories made;
    made.SetRoots("src/", "dst/");
    made.Add("dst/x/", 0, false);
    made.Add("dst/x/y/", 0, false);
    made.Touch("src/f", "dst/x/y/f", 0);
    std::vector<std::string> pairs;
    for (const MadeDirectories::Made& m : made.TakeAll()) pairs.push_back(m.target + " <- " + m.source);
    EXPECT_EQ(pairs, (std::vector<std::string>{"dst/x/y/ <- src/", "dst/x/ <- "}));
}

}  // namespace
