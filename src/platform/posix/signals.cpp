// Ending a run on request, at an entry's boundary.
#include "platform/posix/signals.h"

#include <signal.h>

#include "platform/os.h"

namespace platform::os {

namespace {

volatile sig_atomic_t g_stopSignal = 0;

void AskToStop(int signal) {
    if (g_stopSignal == 0) g_stopSignal = signal;
}

}  // namespace

int StopSignal() { return g_stopSignal; }

}  // namespace platform::os

namespace platform::posix {

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = os::AskToStop;
    // System calls go on: the copy in hand finishes, and the pass stops after it.
    action.sa_flags = SA_RESTART;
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
