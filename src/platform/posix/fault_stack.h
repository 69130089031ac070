// The stack a processor fault is reported on, one for each thread, so that
// a thread that overflows its own stack still gets its report.
#pragma once

#include <memory>

namespace platform::posix {

// While it lives, faults of the calling thread are handled on a stack of
// its own. Without the memory for one the thread goes on without it.
class FaultStack {
public:
    FaultStack();
    ~FaultStack();
    FaultStack(const FaultStack&) = delete;
    FaultStack& operator=(const FaultStack&) = delete;

private:
    std::unique_ptr<char[]> stack_;
};

}  // namespace platform::posix
