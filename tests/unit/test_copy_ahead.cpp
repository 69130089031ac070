// The protocol between the copy pass and its workers, without a file system:
// an entry function that records what it was given and blocks on latches
// where a case needs a worker held in the middle of an entry, and an unlink
// function that records what the pass takes back.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/posix/copy_ahead.h"
#include "platform/posix/signals.h"

namespace {

using platform::posix::AheadResult;
using platform::posix::AheadTools;
using platform::posix::CopyAhead;

constexpr std::size_t kEntries = 10;

// A letter and the index ("t3"): names enough for the protocol.
std::string Named(char letter, std::size_t index) {
    std::string name(1, letter);
    name += std::to_string(index);
    return name;
}

std::string TargetOf(std::size_t index) { return Named('t', index); }

// A list of kEntries entries copied ahead by workers (two unless asked).
// Each entry a worker does is "linked", its copy's inode being index + 1;
// the entry holdAt (if any) waits for release first, and says so on held.
// With creating, it is held inside a create: announced as creating until
// then.
class Harness {
public:
    explicit Harness(std::size_t holdAt = kEntries, bool creating = false, unsigned workers = 2) : holdAt_(holdAt) {
        ahead_ = std::make_unique<CopyAhead>(
            kEntries,
            [](std::size_t index, std::string& source, std::string& target) {
                source = Named('s', index);
                target = TargetOf(index);
                return true;
            },
            [this, creating](std::size_t index, const std::string&, const std::string& target, AheadTools&,
                             const CopyAhead::Linking& linking, AheadResult& result) {
                EXPECT_EQ(target, TargetOf(index));
                result.made.st_ino = static_cast<ino_t>(index + 1);
                if (index == holdAt_) {
                    if (creating) linking.Creating();
                    held.count_down();
                    release.wait();
                    if (creating) linking.Announce(result.made);
                }
                result.kind = AheadResult::Kind::Linked;
                Record(entered_, TargetOf(index));
                if (++done_ == kEntries) allDone.count_down();
            },
            workers, 0, 0, 16,
            [this](const std::string&, const std::string& target, const struct stat& made) {
                EXPECT_EQ(TargetOf(static_cast<std::size_t>(made.st_ino) - 1), target);
                Record(unlinked_, target);
            });
    }

    CopyAhead& ahead() { return *ahead_; }
    std::set<std::string> Entered() { return Copy(entered_); }
    std::set<std::string> Unlinked() { return Copy(unlinked_); }
    static std::set<std::string> Targets(std::size_t from, std::size_t to) {
        std::set<std::string> targets;
        for (std::size_t i = from; i < to; ++i) targets.insert(TargetOf(i));
        return targets;
    }

    std::latch held{1};
    std::latch release{1};
    std::latch allDone{1};

private:
    void Record(std::set<std::string>& into, const std::string& target) {
        const std::lock_guard<std::mutex> lock(mutex_);
        into.insert(target);
    }
    std::set<std::string> Copy(const std::set<std::string>& from) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return from;
    }

    const std::size_t holdAt_;
    std::atomic<std::size_t> done_{0};
    std::mutex mutex_;
    std::set<std::string> entered_;
    std::set<std::string> unlinked_;
    std::unique_ptr<CopyAhead> ahead_;
};

// The pass takes the first four in turn and passes over the fifth; the undo
// takes back exactly the rest, and nothing the pass took.
TEST(CopyAhead, UndoTakesBackExactlyWhatLiesPastThePass) {
    Harness harness;
    ASSERT_TRUE(harness.ahead().HasWorkers());
    harness.allDone.wait();
    for (std::size_t i = 0; i < 4; ++i) {
        const AheadResult taken = harness.ahead().Take(i);
        EXPECT_EQ(taken.kind, AheadResult::Kind::Linked) << i;
        EXPECT_EQ(taken.made.st_ino, static_cast<ino_t>(i + 1));
    }
    EXPECT_TRUE(harness.Unlinked().empty());
    // Entry 4 passed over (its directory could not be made, say): its copy goes.
    EXPECT_EQ(harness.ahead().Take(5).made.st_ino, static_cast<ino_t>(6));
    EXPECT_EQ(harness.Unlinked(), Harness::Targets(4, 5));

    harness.ahead().StopAndUndo();
    std::set<std::string> expected = Harness::Targets(4, 5);
    expected.merge(Harness::Targets(6, kEntries));
    EXPECT_EQ(harness.Unlinked(), expected);
    // After the undo the pass is alone: nothing is ahead of it.
    EXPECT_EQ(harness.ahead().Take(6).kind, AheadResult::Kind::Left);
}

// The pass stops while the one worker is in the middle of entry 3: the undo
// waits for it to let go of the slot, then takes that copy back with the one
// before it; the entries after it are never begun.
TEST(CopyAhead, UndoTakesBackTheSlotAWorkerHeldWhenItBegan) {
    Harness harness(3, false, 1);
    harness.held.wait();
    EXPECT_EQ(harness.ahead().Take(0).kind, AheadResult::Kind::Linked);
    EXPECT_EQ(harness.ahead().Take(1).kind, AheadResult::Kind::Linked);
    std::thread pass([&] { harness.ahead().StopAndUndo(); });
    // The undo is under way or about to be: either way it must wait for the
    // worker, which lets go of entry 3 only now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    harness.release.count_down();
    pass.join();
    EXPECT_EQ(harness.Unlinked(), Harness::Targets(2, 4));
    EXPECT_EQ(harness.Entered(), Harness::Targets(0, 4));
}

// The last entries of a list are shared out: with the pass at entry 0 and
// three entries after it (four large files, say), two workers have entries
// 1 and 2 in hand at once, rather than one worker taking all three while the
// other waits.
TEST(CopyAhead, TheLastEntriesAreCopiedSideBySide) {
    constexpr std::size_t kFew = 4;
    std::latch both(2);
    std::atomic<int> metInTime{0};
    CopyAhead ahead(
        kFew,
        [](std::size_t index, std::string& source, std::string& target) {
            source = Named('s', index);
            target = TargetOf(index);
            return true;
        },
        [&](std::size_t index, const std::string&, const std::string&, AheadTools&, const CopyAhead::Linking&,
            AheadResult& result) {
            if (index <= 2) {
                both.count_down();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!both.try_wait() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (both.try_wait()) ++metInTime;
            }
            result.made.st_ino = static_cast<ino_t>(index + 1);
            result.kind = AheadResult::Kind::Linked;
        },
        2, 1, 0, 16, [](const std::string&, const std::string&, const struct stat&) {});
    ASSERT_TRUE(ahead.HasWorkers());
    // The pass comes only once they met (or gave up), as it would after a
    // large file of its own: before that it would take an entry no worker
    // has claimed yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (!both.try_wait() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::size_t i = 1; i <= 2; ++i) EXPECT_EQ(ahead.Take(i).made.st_ino, static_cast<ino_t>(i + 1)) << i;
    EXPECT_EQ(metInTime.load(), 2) << "entries 1 and 2 were not in hand at once";
    ahead.StopAndUndo();
}

struct stat Inode(ino_t inode) {
    struct stat status {};
    status.st_ino = inode;
    return status;
}

// Asks LinkedAhead on a thread of its own; whether it answered within a
// generous bound, and its answer. A pass that never looks comes back only
// after release, which the caller counts down then.
bool AnswersSoon(CopyAhead& ahead, const struct stat& standing, std::latch& release, bool& answer) {
    std::promise<bool> asked;
    std::future<bool> linked = asked.get_future();
    std::thread pass([&] { asked.set_value(ahead.LinkedAhead(standing)); });
    const bool soon = linked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.count_down();
    pass.join();
    answer = linked.get();
    return soon;
}

// While a worker is inside a create for entry 3, the pass cannot tell
// whether the file standing is that one: it waits until the worker
// announces it, woken by that, and then knows it.
TEST(CopyAhead, ThePassWaitsOutAWorkersCreate) {
    Harness harness(3, true);
    harness.held.wait();
    std::atomic<bool> answered{false};
    bool linked = false;
    std::thread pass([&] {
        linked = harness.ahead().LinkedAhead(Inode(4));
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered.load()) << "answered while the create was under way";
    harness.release.count_down();
    pass.join();
    EXPECT_TRUE(linked);
    EXPECT_FALSE(harness.ahead().LinkedAhead(Inode(99)));
    harness.ahead().StopAndUndo();
}

// A stop signal while the pass waits for entry 2, which the one worker has
// in hand: the pass gets that entry's copy once the worker is done with it,
// the worker begins no other, and the pass finds the rest left to it.
// The signal stays for the process: its own test run (CMakeLists.txt).
TEST(CopyAheadStop, StopPendingWhileThePassWaits) {
    platform::posix::InstallStopHandlers();
    Harness harness(2, false, 1);
    harness.held.wait();
    EXPECT_EQ(harness.ahead().Take(0).kind, AheadResult::Kind::Linked);
    EXPECT_EQ(harness.ahead().Take(1).kind, AheadResult::Kind::Linked);
    AheadResult second;
    std::thread pass([&] { second = harness.ahead().Take(2); });
    // The pass waits, or is about to: the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(raise(SIGINT), 0);
    harness.release.count_down();
    pass.join();
    EXPECT_EQ(second.kind, AheadResult::Kind::Linked);
    EXPECT_EQ(second.made.st_ino, static_cast<ino_t>(3));
    for (std::size_t i = 3; i < kEntries; ++i) EXPECT_EQ(harness.ahead().Take(i).kind, AheadResult::Kind::Left) << i;
    EXPECT_EQ(harness.Entered(), Harness::Targets(0, 3));
    harness.ahead().StopAndUndo();
    EXPECT_TRUE(harness.Unlinked().empty());
}

// A stop while the pass waits for a worker's create (a file system that
// hangs, say): the pass answers at once, that it cannot tell the file from
// the worker's, instead of waiting for the create.
// The signal stays for the process: its own test run (CMakeLists.txt).
TEST(CopyAheadStopInCreate, StopPendingWhileThePassWaitsForACreate) {
    // Workers claim nothing once a stop came: a run of this case alone.
    if (platform::os::StopSignal() != 0) GTEST_SKIP() << "a stop came before this case";
    platform::posix::InstallStopHandlers();
    Harness harness(3, true);
    harness.held.wait();
    EXPECT_EQ(raise(SIGINT), 0);
    bool linked = false;
    EXPECT_TRUE(AnswersSoon(harness.ahead(), Inode(99), harness.release, linked)) << "the pass did not see the stop";
    EXPECT_TRUE(linked);
    harness.ahead().StopAndUndo();
}

}  // namespace
