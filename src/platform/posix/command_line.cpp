#include "platform/posix/command_line.h"

#include <unistd.h>

#include <cstdlib>

namespace platform::posix {

namespace {

Options g_options;
unsigned g_jobs = 0;  // 0: not set, the default applies

}  // namespace

void ReadCommandLine(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    g_options = ParseOptions(arguments);
    // A bad value refuses only a copy: --help and --version still answer.
    const char* jobs = std::getenv("ZARNCOPY_JOBS");
    if (jobs != nullptr && g_options.request == Request::Copy &&
        !ParseJobCount(jobs, g_jobs, g_options.problem)) {
        g_options.request = Request::Refused;
        g_options.operands.clear();
    }
}

const Options& CommandLine() { return g_options; }

unsigned JobCount() {
    if (g_jobs != 0) return g_jobs;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : online > 8 ? 8u : static_cast<unsigned>(online);
}

}  // namespace platform::posix
