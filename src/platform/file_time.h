// A file's modification time, one type for every system, and the rule by
// which two times are the same in the steps file systems keep them.
#pragma once

#include <cstdint>

namespace platform {

// Whole seconds from 1970-01-01 UTC (negative before) and nanoseconds within
// that second (0 to 999,999,999). Every time a file system holds fits, long
// before 1970 and long after 2262, where a count of nanoseconds would not.
struct FileTime {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;

    friend bool operator==(const FileTime& a, const FileTime& b) {
        return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
    }
    friend bool operator!=(const FileTime& a, const FileTime& b) { return !(a == b); }
    friend bool operator<(const FileTime& a, const FileTime& b) {
        return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
    }
};

// The time of seconds and nanoseconds, where nanoseconds may be any count
// (negative, or a second or more): carried into the seconds.
FileTime FileTimeOf(std::int64_t seconds, std::int64_t nanoseconds);

// The time of a Windows time: 100 ns units since 1601-01-01 UTC.
FileTime FromWindowsTicks(std::uint64_t ticks);

// Whether a and b are the same time in the coarser of two file systems'
// steps (in nanoseconds; 1 where a system keeps every nanosecond): they
// differ by less than that step. Either way round, since some systems round
// a time down to their step and others up.
bool SameTime(FileTime a, FileTime b, std::int64_t stepA, std::int64_t stepB);

}  // namespace platform
