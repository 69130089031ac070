// Ending a run on request, at an entry's boundary.
#include "platform/posix/signals.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/os.h"

namespace platform::os {

namespace {

// How long after the first stop signal a repeat still counts as the same
// request. `timeout` and a process-group kill deliver one signal two or three
// times within microseconds; a person who repeats it on purpose, because the
// run is stuck in a call, does so later than this.
constexpr std::int64_t kSameRequestNanoseconds = 1'000'000'000;

// Both are written only by the handler, on whichever thread a signal lands
// (handlers may run on two threads at once, hence the compare-exchanges),
// and read by the pass and the workers.
std::atomic<int> g_stopSignal{0};
// When the first stop signal came, on the monotonic clock; 0 before.
std::atomic<std::int64_t> g_firstStopAt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the handler may only touch lock-free atomics");

// Signal-safe: clock_gettime is.
std::int64_t MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t nanoseconds = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    return nanoseconds > 0 ? nanoseconds : 1;  // 0 means "no request yet"
}

// Signal-safe: the default action, then the signal again, which lands as
// soon as this handler returns and ends the process as a kill would.
void EndAtOnce(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

// Signal-safe. The first stop signal asks the run to end at the next entry;
// repeats within kSameRequestNanoseconds are that same request; a stop
// signal that comes later forces the end.
void AskToStop(int signal) {
    const std::int64_t now = MonotonicNow();
    std::int64_t none = 0;
    if (g_firstStopAt.compare_exchange_strong(none, now)) {
        int noSignal = 0;
        g_stopSignal.compare_exchange_strong(noSignal, signal);
        return;
    }
    if (now - none >= kSameRequestNanoseconds) EndAtOnce(signal);
}

}  // namespace

int StopSignal() { return g_stopSignal.load(); }

}  // namespace platform::os

namespace platform::posix {

void InstallStopHandlers() {
    constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction action {};
    action.sa_handler = os::AskToStop;
    // System calls go on: the copy in hand finishes, and the pass stops after
    // it. One stop signal at a time per thread.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kStopSignals) {
        // One ignored by whoever started the run (a background job) stays so.
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace platform::posix
