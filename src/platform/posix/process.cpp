// The process on POSIX: arguments, conventions, faults, errors and the end.
//
// Each function says whether a signal handler may call it ("signal-safe":
// only async-signal-safe calls, no allocation, no lock) or not.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/os.h"
#include "platform/posix/command_line.h"
#include "platform/posix/error.h"
#include "platform/posix/fault_stack.h"
#include "platform/posix/progress.h"
#include "platform/posix/signals.h"

namespace platform::os {

namespace {

const PathRules g_pathRules = SlashPathRules();

// The C library's text for each fault signal, taken at start-up, since
// strsignal is no call for a handler: "Segmentation fault" and the like.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
char g_faultTexts[std::size(kFaultSignals)][64];
// Set by the first thread to report a fault; any other waits for the end.
std::atomic<bool> g_faultReported{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the fault handler may only touch a lock-free flag");

// Not signal-safe: at start-up only.
void NoteFaultTexts() {
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
        const char* text = strsignal(kFaultSignals[i]);
        if (text == nullptr) text = "Fault";
        const std::size_t length = std::min(std::strlen(text), sizeof g_faultTexts[i] - 1);
        std::memcpy(g_faultTexts[i], text, length);
        g_faultTexts[i][length] = '\0';
    }
}

// Signal-safe.
const char* FaultSignalText(int signal) {
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
        if (kFaultSignals[i] == signal) return g_faultTexts[i];
    }
    return "Fault";
}

// A report being put together in a buffer on the handler's stack.
// Signal-safe, as are its members.
class FaultText {
public:
    void Add(const char* text) {
        while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
    }
    void AddPointer(const void* pointer) {
        if (pointer == nullptr) {
            Add("(nil)");
            return;
        }
        Add("0x");
        // As the C library prints a pointer: lower-case digits.
        char digits[2 * sizeof(std::uintptr_t)];
        int count = 0;
        for (auto value = reinterpret_cast<std::uintptr_t>(pointer); value != 0; value >>= 4) {
            digits[count++] = "0123456789abcdef"[value & 15];
        }
        while (count > 0) {
            const char digit[2] = {digits[--count], '\0'};
            Add(digit);
        }
    }
    void Write() const {
        for (std::size_t done = 0; done < length_;) {
            const ssize_t put = write(STDERR_FILENO, text_ + done, length_ - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return;
            done += static_cast<std::size_t>(put);
        }
    }

private:
    char text_[1024];  // the last-chance report's own limit
    std::size_t length_ = 0;
};

// Processor faults never become C++ exceptions; they end here, with the
// last-chance report that a failure nobody handled gets, and exit code 1.
// Nothing is worked out here that start-up could find: the fault may have
// struck inside the allocator or under a lock, so the handler allocates
// nothing, locks nothing, and leaves the buffered standard output alone.
// Signal-safe.
void FaultHandler(int signal, siginfo_t* info, void*) {
    if (g_faultReported.exchange(true)) {
        while (true) pause();  // another thread reports, and ends the process
    }
    FaultText text;
    text.Add("zarncopy: ");
    text.Add(FaultSignalText(signal));
    if (signal == SIGSEGV || signal == SIGBUS) {
        text.Add(" at address ");
        text.AddPointer(info->si_addr);
    }
    text.Add("\n");
    posix::progress::EraseForReport();
    text.Write();
    _exit(1);
}

// Not signal-safe: at start-up only.
void InstallFaultHandlers() {
    NoteFaultTexts();
    // The main thread's stack for reports, for good; each other thread of
    // the program makes its own (FaultStack).
    static const posix::FaultStack mainStack;
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    // The handler stays for every thread: a second thread faulting at once
    // waits in it for the first one's report. A fault inside the handler
    // comes while every fault signal is blocked there, and the system ends
    // the process by it.
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK);
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kFaultSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

}  // namespace platform::os

namespace platform::posix {

namespace {

// Room for the handler and what it calls, whatever the system's minimum.
constexpr std::size_t kFaultStackSize = 1 << 16;

}  // namespace

// Not signal-safe.
FaultStack::FaultStack() : stack_(new (std::nothrow) char[kFaultStackSize]) {
    if (!stack_) return;
    stack_t stack{};
    stack.ss_sp = stack_.get();
    stack.ss_size = kFaultStackSize;
    if (sigaltstack(&stack, nullptr) != 0) stack_.reset();
}

// Not signal-safe.
FaultStack::~FaultStack() {
    if (!stack_) return;
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
}

}  // namespace platform::posix

namespace platform::os {

// Not signal-safe. A processor fault is reported by the handler itself,
// which cannot call the program's report: it allocates and takes locks.
void StartUp(int argc, char** argv, FaultReportFn) {
    // A reader that went away is an output failure like any other.
    signal(SIGPIPE, SIG_IGN);
    posix::InstallStopHandlers();
    InstallFaultHandlers();
    posix::ReadCommandLine(argc, argv);
}

// The two operands; the options are answered below. Not signal-safe, nor
// is anything below that allocates or formats.
const std::vector<std::string>& Arguments() { return posix::CommandLine().operands; }

// Not signal-safe.
Request ArgumentsRequest(std::string& problem) {
    problem = posix::CommandLine().problem;
    return posix::CommandLine().request;
}

// Signal-safe once the command line is read.
bool SwitchGiven(char letter) {
    switch (letter) {
        case 'S': return posix::CommandLine().recurse;
        case 'C': return posix::CommandLine().keepGoing;
        case 'U': return posix::CommandLine().update;
        // The Windows build's letter for a dry run, so that the engine asks once.
        case 'L': return posix::CommandLine().dryRun;
        case 'q': return posix::CommandLine().quiet;
        case 'v': return posix::CommandLine().verbose;
        case 'M': return posix::CommandLine().mirror;
        default: return false;
    }
}

// Signal-safe once the command line is read.
long long MaxRemovals() { return posix::CommandLine().maxRemovals; }

// Signal-safe.
const PathRules& Rules() { return g_pathRules; }

// Not signal-safe.
const std::vector<std::string>& LeaveOutPatterns() { return posix::CommandLine().excludes; }

// Signal-safe. Names are compared exactly, as the file systems compare them.
FoldFn LetterCaseFold() { return nullptr; }

// Signal-safe.
const Conventions& SystemConventions() {
    // Options begin with a hyphen (a leading slash begins an absolute path)
    // and a copy takes two operands. Output that cannot be handed over at
    // the end is reported like any other, and so is a directory that cannot
    // be made, with its own reason. It copies as the system's own copiers
    // do: dot-directories and empty ones included, each failure one line on
    // standard error, and a reader of the usage text that took what it
    // wanted and went is no failure.
    static constexpr Conventions kConventions{.commandLine = {"zarncopy", "-", "--help", "--version", true},
                                              .lineBreak = "\n",
                                              .endOfOutputChecked = true,
                                              .directoryFailuresReported = true,
                                              .listsDirectories = true,
                                              .failuresOnStandardError = true,
                                              .readerGoneError = EPIPE,
                                              .mirrors = true};
    return kConventions;
}

// Not signal-safe.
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

// Signal-safe.
void ConsultSystemHandler(const void*) {}

// Not signal-safe: for failures the program raised, never for a fault.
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

// Standard error takes the same bytes as standard output. Signal-safe.
void ToConsoleText(std::string&) {}

// Signal-safe.
[[noreturn]] void Exit(int code) { _exit(code); }

// Signal-safe.
int LastError() { return errno; }

// The program never sets a locale, so these are the C locale's English
// texts. Not signal-safe.
std::string ErrorText(int code) {
    switch (code) {
        case posix::kChangedWhileRead: return "file changed as we read it";
        case posix::kNoLongerRegular: return "no longer a regular file";
        case posix::kNotAsListed: return "no longer the special file listed";
        default: return std::strerror(code);
    }
}

// The system's texts are always in the C locale here. Signal-safe.
void SetErrorTextLocale(std::uint32_t) {}

std::string SignalName(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

}  // namespace platform::os
