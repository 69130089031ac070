#include "platform/posix/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/leave_out.h"
#include "platform/posix/descriptor.h"
#include "platform/shell_quote.h"

namespace platform::posix {

namespace {

Options g_options;
unsigned g_jobs = 0;  // 0: not set, the default applies

// The whole of the file at path; false with errno when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& contents) {
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    char buffer[16384];
    while (true) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

// Adds the patterns of each exclude file to the command line's; a file that
// cannot be read refuses it.
void ReadExcludeFiles(Options& options) {
    for (const std::string& path : options.excludeFiles) {
        std::string contents;
        if (!ReadWholeFile(path, contents)) {
            options.problem = "cannot read exclude file " + ShellQuoted(path) + ": " + std::strerror(errno);
            options.request = Request::Refused;
            options.operands.clear();
            return;
        }
        for (std::string& pattern : PatternsOfFile(contents)) options.excludes.push_back(std::move(pattern));
    }
}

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
    if (g_options.request == Request::Copy) ReadExcludeFiles(g_options);
}

const Options& CommandLine() { return g_options; }

unsigned JobCount() {
    if (g_jobs != 0) return g_jobs;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : online > 8 ? 8u : static_cast<unsigned>(online);
}

}  // namespace platform::posix
