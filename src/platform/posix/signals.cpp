// Ending a run on request, at an entry's boundary.
#include "platform/posix/signals.h"

#include <signal.h>

#include <atomic>

#include "platform/os.h"

namespace platform::os {

namespace {

// Set by a handler on whichever thread the signal lands, read by the pass.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free flag");

void AskToStop(int signal) {
    int none = 0;
    g_stopSignal.compare_exchange_strong(none, signal);
}

}  // namespace

int StopSignal() { return g_stopSignal.load(); }

}  // namespace platform::os

namespace platform::posix {

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = os::AskToStop;
    // System calls go on: the copy in hand finishes, and the pass stops after
    // it. The same signal again acts as it always does, so that a run stuck
    // in a call (a full pipe, a hung mount) can still be ended.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // One ignored by whoever started the run (a background job) stays so.
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace platform::posix
