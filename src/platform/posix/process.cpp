// The process on POSIX: arguments, conventions, faults, errors and the end.
//
// Each function says whether a signal handler may call it ("signal-safe":
// only async-signal-safe calls, no allocation, no lock) or not.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/os.h"
#include "platform/posix/command_line.h"
#include "platform/posix/fault_stack.h"
#include "platform/posix/progress.h"
#include "platform/posix/signals.h"

namespace platform::os {

namespace {

const PathRules g_pathRules = SlashPathRules();

// The modules loaded at start-up, found then so that the fault handler only
// looks them up: its name (cut to fit) and where its code lies.
struct Module {
    char name[64];
    std::uintptr_t base;   // what offsets count from
    std::uintptr_t start;  // where its code and data lie
    std::uintptr_t end;
};
constexpr int kMostModules = 32;
Module g_modules[kMostModules];
int g_moduleCount = 0;
// The program's own name, for an address in no module found.
char g_programName[64] = "zarncopy";
// Set by the first thread to report a fault; any other waits for the end.
std::atomic<bool> g_faultReported{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the fault handler may only touch a lock-free flag");

// Not signal-safe: at start-up only.
void CopyName(char (&to)[64], const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    std::size_t length = std::strlen(name);
    if (length >= sizeof to) length = sizeof to - 1;
    std::memcpy(to, name, length);
    to[length] = '\0';
}

// Not signal-safe: at start-up only.
int NoteModule(dl_phdr_info* info, std::size_t, void*) {
    if (g_moduleCount == kMostModules) return 1;
    std::uintptr_t low = ~std::uintptr_t{0};
    std::uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (start < low) low = start;
        if (start + header.p_memsz > high) high = start + header.p_memsz;
    }
    if (high == 0) return 0;
    Module& module = g_modules[g_moduleCount++];
    // The program itself comes first, without a name of its own.
    CopyName(module.name, info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : g_programName);
    module.base = info->dlpi_addr;
    module.start = low;
    module.end = high;
    return 0;
}

// Signal-safe.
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

// A report being put together in a buffer on the handler's stack.
// Signal-safe, as are its members.
class FaultText {
public:
    void Add(const char* text) {
        while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
    }
    void AddHex(std::uintptr_t value, int atLeast) {
        char digits[2 * sizeof value];
        int count = 0;
        do {
            digits[count++] = "0123456789ABCDEF"[value & 15];
            value >>= 4;
        } while (value != 0);
        for (int pad = count; pad < atLeast; ++pad) Add("0");
        while (count > 0) {
            const char digit[2] = {digits[--count], '\0'};
            Add(digit);
        }
    }
    void AddDecimal(int value) {
        char digits[12];
        int count = 0;
        unsigned rest = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (value < 0) Add("-");
        while (count > 0) {
            const char digit[2] = {digits[--count], '\0'};
            Add(digit);
        }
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
void FaultHandler(int signal, siginfo_t* info, void* context) {
    if (g_faultReported.exchange(true)) {
        while (true) pause();  // another thread reports, and ends the process
    }
    const auto address = reinterpret_cast<std::uintptr_t>(FaultAddress(context));
    const char* moduleName = g_programName;
    std::uintptr_t base = 0;
    for (int i = 0; i < g_moduleCount; ++i) {
        if (address >= g_modules[i].start && address < g_modules[i].end) {
            moduleName = g_modules[i].name;
            base = g_modules[i].base;
            break;
        }
    }
    FaultText text;
    const bool access = signal == SIGSEGV || signal == SIGBUS;
    text.Add("Exception ");
    text.Add(access ? "EAccessViolation" : "EExternalException");
    text.Add(" in module ");
    text.Add(moduleName);
    text.Add(" at ");
    text.AddHex(address - base, 8);
    text.Add(".\n");
    if (access) {
        text.Add("Access violation: address ");
        text.AddPointer(info->si_addr);
    } else {
        text.Add("External exception: signal ");
        text.AddDecimal(signal);
    }
    text.Add(".\n");
    posix::progress::EraseForReport();
    text.Write();
    _exit(1);
}

// Not signal-safe: at start-up only.
void InstallFaultHandlers() {
    const std::string program = ExecutablePath();
    if (!program.empty()) CopyName(g_programName, program.c_str());
    dl_iterate_phdr(NoteModule, nullptr);
    // The main thread's stack for reports, for good; each other thread of
    // the program makes its own (FaultStack).
    static const posix::FaultStack mainStack;
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    // A fault inside the handler ends the process by the signal itself.
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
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
        default: return false;
    }
}

// Signal-safe.
const PathRules& Rules() { return g_pathRules; }

// Signal-safe.
const Conventions& SystemConventions() {
    // Options begin with a hyphen (a leading slash begins an absolute path)
    // and a copy takes two operands. Output that cannot be handed over at
    // the end is reported like any other, and so is a directory that cannot
    // be made, with its own reason.
    static constexpr Conventions kConventions{{"zarncopy", "-", "--help", "--version", true}, "\n", true, true};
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
std::string ErrorText(int code) { return std::strerror(code); }

// The system's texts are always in the C locale here. Signal-safe.
void SetThreadLocale(std::uint32_t) {}

}  // namespace platform::os
