// One progress line on standard error for someone watching a terminal:
// entries done of entries listed (files, links and the directories -S
// lists, so not named files), bytes copied of the bytes listed, the rate
// and the time left. It shows only when standard error is a terminal, the run
// has gone on for more than a second and --quiet was not given, and is
// redrawn at most ten times a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::posix::progress {

// The i-th entry's source path; false for an entry that is no copy.
using SourceFn = std::function<bool(std::size_t i, std::string& source, std::string& target)>;

// The copy pass starts on count listed entries. Where the line is shown,
// the sizes of their sources are added up meanwhile, through sourceAt (from
// another thread), for the bytes in all and the time left.
void Begin(std::size_t count, SourceFn sourceAt);
// The pass has come to entry index: the entries before it are done.
void Reached(std::size_t index);
// Bytes were written into a copy, by the pass or a worker ahead of it: a
// large file counts while it is copied.
void Copied(std::uint64_t bytes);
// The pass is over: the line goes and is not drawn again.
void End();

// While one lives, the line is off the terminal and is not drawn, so that
// standard output written meanwhile to the terminal never mixes with it.
class Hidden {
public:
    // For a write to standard output, which need not be the terminal, or to
    // standard error, which is.
    enum Stream { kStandardOutput, kStandardError };
    explicit Hidden(Stream stream = kStandardOutput);
    ~Hidden();
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;

private:
    bool locked_;
};

// Takes the line off for good without waiting for anything, ahead of a last
// report on standard error (which may be written from a fault handler).
// Signal-safe: lock-free atomics and WriteAll only.
void EraseForReport();

}  // namespace platform::posix::progress
