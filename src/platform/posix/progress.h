// One progress line on standard error for someone watching a terminal:
// files done of files listed, bytes copied and the rate. It shows only when
// standard error is a terminal, the run has gone on for more than a second
// and --quiet was not given, and is redrawn at most ten times a second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::posix::progress {

// The copy pass starts on count listed files.
void Begin(std::size_t count);
// The pass has come to entry index: the entries before it are done.
void Reached(std::size_t index);
// A file of size bytes was copied.
void Copied(std::uint64_t size);
// The pass is over: the line goes and is not drawn again.
void End();

// While one lives, the line is off the terminal and is not drawn, so that
// standard output written meanwhile to the terminal never mixes with it.
class Hidden {
public:
    Hidden();
    ~Hidden();
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;

private:
    bool locked_;
};

// Takes the line off for good without waiting for anything, ahead of a last
// report on standard error (which may be written from a fault handler).
void EraseForReport();

}  // namespace platform::posix::progress
