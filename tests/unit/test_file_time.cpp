// File times and the time-step rule: edge times both builds meet, each row
// compared both ways round.
#include "platform/file_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using platform::FileTime;
using platform::FileTimeOf;
using platform::FromWindowsTicks;
using platform::SameTime;

// Steps below are counted in nanoseconds, so one second is 10^9 of them.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kFat = 2 * kSecond;
constexpr std::int64_t kExfat = 10'000'000;
constexpr std::int64_t kNtfs = 100;
constexpr std::int64_t kYear2500 = 16'725'225'600;  // 2500-01-01 UTC
// The extreme second counts make any 64-bit nanosecond total overflow, so the rows that use them
// show SameTime still answers at the ends of the range.
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

// Every row fits one rule: two times are the same when they lie less than the coarser of the two
// steps apart. For example, 10.5 s and 12 s on FAT are 1.5 s apart, which is under 2 s, so they
// are the same. At exactly 2 s apart they are different.
TEST(FileTime, SameTimeInTheCoarserStep) {
    struct Case {
        const char* name;
        FileTime a;
        FileTime b;
        std::int64_t stepA;
        std::int64_t stepB;
        bool same;
    };
    const std::vector<Case> cases = {
        {"one time", {1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}, 1, 1, true},
        {"1 ns apart, every nanosecond kept", {0, 1}, {0, 2}, 1, 1, false},
        {"1 ns apart on NTFS", {0, 1}, {0, 2}, kNtfs, 1, true},
        {"one NTFS step apart", {0, 0}, {0, 100}, 1, kNtfs, false},
        // A count of nanoseconds wraps to the same value for these two:
        // 2^64 ns apart, 2500 and 1915.
        {"2500 and 1915, 2^64 ns apart", {kYear2500, 0}, {-1'721'518'474, 290'448'384}, 1, 1, false},
        {"2500 and 1915 on FAT", {kYear2500, 0}, {-1'721'518'474, 290'448'384}, kFat, kFat, false},
        {"after 2262, the same", {kYear2500, 5}, {kYear2500, 5}, 1, 1, true},
        {"after 2262, within a second", {kYear2500, 999'999'999}, {kYear2500 + 1, 0}, kSecond, 1, true},
        {"before 1970, across the epoch", {-1, 999'999'999}, {0, 0}, kNtfs, 1, true},
        {"before 1970, 1 ns apart exactly", {-1, 999'999'999}, {0, 0}, 1, 1, false},
        {"before 1970, a second apart", {-100, 500}, {-99, 500}, kSecond, 1, false},
        {"FAT rounded down", {10, 500'000'000}, {10, 0}, 1, kFat, true},
        {"FAT rounded up", {10, 500'000'000}, {12, 0}, 1, kFat, true},
        {"FAT, 2 s apart", {10, 500'000'000}, {12, 500'000'000}, 1, kFat, false},
        {"FAT, just under 2 s", {10, 500'000'001}, {12, 500'000'000}, 1, kFat, true},
        {"FAT, a step on either side", {10, 0}, {12, 0}, kFat, kFat, false},
        {"exFAT rounded up", {7, 990'000'001}, {8, 0}, kExfat, 1, true},
        {"exFAT, one step apart", {7, 990'000'000}, {8, 0}, kExfat, 1, false},
        {"the coarser step counts, not the first", {5, 0}, {6, 0}, 1, kFat, true},
        {"the ends of the seconds' range", {kLeast, 0}, {kMost, 999'999'999}, kFat, kFat, false},
        {"the seconds' range, 1 ns apart", {kMost, 999'999'999}, {kMost, 999'999'998}, kNtfs, 1, true},
        {"a step of 0 is every nanosecond", {3, 1}, {3, 2}, 0, 0, false},
    };
    // Each row runs three ways: as written, mirrored, and with only the steps swapped. The third
    // shows that the step belonging to each time does not matter, only the coarser one.
    for (const Case& c : cases) {
        EXPECT_EQ(SameTime(c.a, c.b, c.stepA, c.stepB), c.same) << c.name;
        // The mirrored call must agree, so the rule is symmetric in its two times.
        EXPECT_EQ(SameTime(c.b, c.a, c.stepB, c.stepA), c.same) << c.name << ", the other way round";
        EXPECT_EQ(SameTime(c.a, c.b, c.stepB, c.stepA), c.same) << c.name << ", the steps swapped";
    }
}

// Nanoseconds outside 0..999'999'999 borrow from or carry into the seconds, rounding down. For
// example, (-5 s, 2'000'000'001 ns) carries 2 s to give (-3, 1).
TEST(FileTime, NanosecondsCarriedIntoSeconds) {
    EXPECT_EQ(FileTimeOf(0, -1), (FileTime{-1, 999'999'999}));
    EXPECT_EQ(FileTimeOf(-5, 2'000'000'001), (FileTime{-3, 1}));
    EXPECT_EQ(FileTimeOf(7, -3'000'000'000), (FileTime{4, 0}));
    EXPECT_EQ(FileTimeOf(kYear2500, 999'999'999), (FileTime{kYear2500, 999'999'999}));
}

// Ticks are 100 ns steps, which is why one tick past the 1970 count gives 100 ns. One tick short
// gives -1 s plus 999'999'900 ns, so the result is rounded down and not toward zero.
TEST(FileTime, FromWindowsTicks) {
    EXPECT_EQ(FromWindowsTicks(0), (FileTime{-11'644'473'600, 0}));  // 1601
    EXPECT_EQ(FromWindowsTicks(116'444'736'000'000'000), (FileTime{0, 0}));
    EXPECT_EQ(FromWindowsTicks(116'444'736'000'000'001), (FileTime{0, 100}));
    EXPECT_EQ(FromWindowsTicks(116'444'735'999'999'999), (FileTime{-1, 999'999'900}));
    // The largest unsigned tick count is 18'446'744'073'709'551'615. It splits into
    // 1'844'674'407'370 s and 9'551'615 ticks, and 9'551'615 ticks of 100 ns are 955'161'500 ns,
    // so no sign or overflow enters.
    EXPECT_EQ(FromWindowsTicks(std::numeric_limits<std::uint64_t>::max()),
              (FileTime{1'844'674'407'370 - 11'644'473'600, 955'161'500}));
}

}  // namespace
