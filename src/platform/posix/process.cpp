// The process on POSIX: arguments, conventions, faults, errors and the end.
#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "platform/posix/command_line.h"
#include "platform/posix/signals.h"

namespace platform::os {

namespace {

const PathRules g_pathRules = SlashPathRules();
FaultReportFn g_faultReport = nullptr;

const void* FaultAddress(const void* context) {
    const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.pc);
#else
    (void)state;
    return nullptr;
#endif
}

// Processor faults never become C++ exceptions; they end here.
void FaultHandler(int signal, siginfo_t* info, void* context) {
    char message[96];
    const char* className = "EExternalException";
    if (signal == SIGSEGV || signal == SIGBUS) {
        className = "EAccessViolation";
        std::snprintf(message, sizeof message, "Access violation: address %p", info->si_addr);
    } else {
        std::snprintf(message, sizeof message, "External exception: signal %d", signal);
    }
    _exit(g_faultReport(className, message, FaultAddress(context)));
}

void InstallFaultHandlers() {
    // Its own stack, so that a stack overflow can still be reported.
    static std::vector<char> alternateStack(1 << 16);
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
}

}  // namespace

void StartUp(int argc, char** argv, FaultReportFn report) {
    // A reader that went away is an output failure like any other.
    signal(SIGPIPE, SIG_IGN);
    posix::InstallStopHandlers();
    g_faultReport = report;
    InstallFaultHandlers();
    posix::ReadCommandLine(argc, argv);
}

// The two operands; the options are answered below.
const std::vector<std::string>& Arguments() { return posix::CommandLine().operands; }

Request ArgumentsRequest(std::string& problem) {
    problem = posix::CommandLine().problem;
    return posix::CommandLine().request;
}

bool SwitchGiven(char letter) {
    switch (letter) {
        case 'S': return posix::CommandLine().recurse;
        case 'C': return posix::CommandLine().keepGoing;
        case 'U': return posix::CommandLine().update;
        default: return false;
    }
}

const PathRules& Rules() { return g_pathRules; }

const Conventions& SystemConventions() {
    // Options begin with a hyphen (a leading slash begins an absolute path)
    // and a copy takes two operands. Output that cannot be handed over at
    // the end is reported like any other, and so is a directory that cannot
    // be made, with its own reason.
    static constexpr Conventions kConventions{{"zarncopy", "-", "--help", "--version", true}, "\n", true, true};
    return kConventions;
}

std::string ExecutablePath() {
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::string();
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

void ConsultSystemHandler(const void*) {}

void ModuleOf(const void* address, std::string& moduleName, std::uintptr_t& offset) {
    moduleName = ExtractFileName(ExecutablePath(), g_pathRules);
    std::uintptr_t base = 0;
    Dl_info info{};
    if (address != nullptr && dladdr(address, &info) != 0) {
        if (info.dli_fname != nullptr) moduleName = ExtractFileName(info.dli_fname, g_pathRules);
        base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    offset = reinterpret_cast<std::uintptr_t>(address) - base;
}

// Standard error takes the same bytes as standard output.
void ToConsoleText(std::string&) {}

[[noreturn]] void Exit(int code) { _exit(code); }

int LastError() { return errno; }

// The program never sets a locale, so these are the C locale's English texts.
std::string ErrorText(int code) { return std::strerror(code); }

// The system's texts are always in the C locale here.
void SetThreadLocale(std::uint32_t) {}

}  // namespace platform::os
