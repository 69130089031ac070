#include "platform/file_time.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

FileTime FileTimeOf(std::int64_t seconds, std::int64_t nanoseconds) {
    std::int64_t carried = nanoseconds / kNanosecondsPerSecond;
    std::int64_t rest = nanoseconds % kNanosecondsPerSecond;
    if (rest < 0) {
        rest += kNanosecondsPerSecond;
        --carried;
    }
    return FileTime{seconds + carried, static_cast<std::int32_t>(rest)};
}

FileTime FromWindowsTicks(std::uint64_t ticks) {
    constexpr std::uint64_t kTicksPerSecond = 10'000'000;
    constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
    return FileTime{static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970,
                    static_cast<std::int32_t>(ticks % kTicksPerSecond * 100)};
}

bool SameTime(FileTime a, FileTime b, std::int64_t stepA, std::int64_t stepB) {
    const std::int64_t step = std::max({stepA, stepB, std::int64_t{1}});
    if (b < a) std::swap(a, b);
    // b - a as whole seconds and nanoseconds, never as one count: any two
    // 64-bit second counts lie less than 2^64 apart, so the unsigned
    // difference is exact.
    std::uint64_t seconds = static_cast<std::uint64_t>(b.seconds) - static_cast<std::uint64_t>(a.seconds);
    std::int32_t nanoseconds = b.nanoseconds - a.nanoseconds;
    if (nanoseconds < 0) {
        --seconds;  // b is later, so at least a second apart here
        nanoseconds += static_cast<std::int32_t>(kNanosecondsPerSecond);
    }
    const auto stepSeconds = static_cast<std::uint64_t>(step / kNanosecondsPerSecond);
    const auto stepNanoseconds = static_cast<std::int32_t>(step % kNanosecondsPerSecond);
    return seconds < stepSeconds || (seconds == stepSeconds && nanoseconds < stepNanoseconds);
}

}  // namespace platform
