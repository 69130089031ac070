// The process on Win32: the command line, conventions, faults, errors and
// the end.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/cmdline.h"
#include "platform/os.h"

namespace platform::os {

namespace {

// Marks the record handed to the system's filter for a C++ failure.
constexpr DWORD kProgramFailureCode = 0xE07A0001;

PathRules g_pathRules;
std::vector<std::string> g_arguments;
std::vector<std::string> g_leaveOut;  // the values of "/X:"
std::vector<std::string> g_caps;      // the values of "/MAXDEL:"
FaultReportFn g_faultReport = nullptr;

LeadBytes AnsiLeadBytes() {
    LeadBytes leadBytes;
    CPINFO info;
    if (GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 2) {
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
            for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b) leadBytes.lead[b] = true;
        }
    }
    return leadBytes;
}

std::string ModuleFileName(HMODULE module) {
    std::vector<char> buffer(MAX_PATH + 1);
    while (true) {
        const DWORD length = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        if (length < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

// Processor faults never become C++ exceptions; they end here.
LONG WINAPI FaultFilter(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode == kProgramFailureCode) return EXCEPTION_CONTINUE_SEARCH;
    char message[96];
    const char* className;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        className = "EAccessViolation";
        std::snprintf(message, sizeof message, "Access violation: %s of address %08lX",
                      record->ExceptionInformation[0] == 0 ? "read" : "write",
                      static_cast<unsigned long>(record->ExceptionInformation[1]));
    } else {
        className = "EExternalException";
        std::snprintf(message, sizeof message, "External exception %08lX",
                      static_cast<unsigned long>(record->ExceptionCode));
    }
    ExitProcess(static_cast<UINT>(g_faultReport(className, message, record->ExceptionAddress)));
}

bool SameTextUserLocale(std::string_view a, std::string_view b) {
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace

// The arguments are cut from the system's command line, by the program's own
// rules, not taken from main.
void StartUp(int, char**, FaultReportFn report) {
    // No system dialog may stop an unattended run: no "no disk" box when a
    // scan touches an empty drive, no error-reporting box after a crash.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    g_pathRules.leadBytes = AnsiLeadBytes();
    g_arguments = SplitCommandLine(GetCommandLineA(), g_pathRules.leadBytes);
    const std::string_view prefixes = SystemConventions().commandLine.switchPrefixes;
    g_leaveOut = SwitchValues(g_arguments, 'X', prefixes, SameTextUserLocale);
    g_caps = SwitchValues(g_arguments, "MAXDEL", prefixes, SameTextUserLocale);
    g_faultReport = report;
    SetUnhandledExceptionFilter(FaultFilter);
}

const std::vector<std::string>& Arguments() { return g_arguments; }

const PathRules& Rules() { return g_pathRules; }

const Conventions& SystemConventions() {
    // Switches stand anywhere, "/" the one the usage text shows, and the
    // first two arguments are the directories. A name holding "?" can never
    // be a directory here, so "/?" takes no caller's copy away; there is no
    // spelling for the version. What the last hand-over of standard output
    // fails to write is lost without a word, as the run-time library does.
    // Directories whose names begin with a dot are passed over.
    static constexpr Conventions kConventions{.commandLine = {"zarncopy.exe", "/-", "/?", "", false},
                                              .lineBreak = "\r\n",
                                              .skipsDotDirectories = true,
                                              .mirrors = true};
    return kConventions;
}

namespace {

// A cap's value: digits only, so that a typing slip never reads as a cap it
// was not meant to be; -1 for anything else.
long long CapOf(std::string_view value) {
    constexpr long long kMostRemovals = 1'000'000'000'000LL;
    long long cap = 0;
    for (const char c : value) {
        if (c < '0' || c > '9' || cap > kMostRemovals) return -1;
        cap = cap * 10 + (c - '0');
    }
    return value.empty() || cap > kMostRemovals ? -1 : cap;
}

// Why the mirror's switches cannot stand as given, or the empty text.
std::string MirrorSwitchProblem() {
    const std::string_view prefixes = SystemConventions().commandLine.switchPrefixes;
    bool bareCap = false;
    for (const std::string& argument : g_arguments) {
        bareCap = bareCap || (!argument.empty() && prefixes.find(argument.front()) != std::string::npos &&
                              SameTextUserLocale(std::string_view(argument).substr(1), "MAXDEL"));
    }
    for (const std::string& cap : g_caps) bareCap = bareCap || CapOf(cap) < 0;
    if (bareCap) return "/MAXDEL: needs a whole number after the colon, as in /MAXDEL:100";
    return std::string();
}

}  // namespace

// Only the lone "/?" asks for anything; every other list is a copy, unless
// it leaves out an empty pattern, which would leave out nothing while the
// caller meant something, or its mirror switches cannot stand.
Request ArgumentsRequest(std::string& problem) {
    const Request request = RequestOf(g_arguments, SystemConventions().commandLine);
    if (request != Request::Copy) return request;
    for (const std::string& pattern : g_leaveOut) {
        if (pattern.empty()) {
            problem = "/X: needs a pattern after the colon, as in /X:*.tmp";
            return Request::Refused;
        }
    }
    problem = MirrorSwitchProblem();
    return problem.empty() ? request : Request::Refused;
}

const std::vector<std::string>& LeaveOutPatterns() { return g_leaveOut; }

bool SwitchGiven(char letter) {
    return HasSwitch(g_arguments, letter, SystemConventions().commandLine.switchPrefixes, SameTextUserLocale);
}

// The smallest cap given, so that a second one never loosens the first; -1
// for none. Each was checked with the command line.
long long MaxRemovals() {
    long long smallest = -1;
    for (const std::string& value : g_caps) {
        const long long cap = CapOf(value);
        if (cap >= 0 && (smallest < 0 || cap < smallest)) smallest = cap;
    }
    return smallest;
}

std::string ExecutablePath() { return ModuleFileName(nullptr); }

// The system's unhandled-exception filter sees a C++ failure first (it may
// start a debugger); then the program reports it.
void ConsultSystemHandler(const void* address) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kProgramFailureCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = const_cast<void*>(address);
    CONTEXT context{};
    RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers{&record, &context};
    UnhandledExceptionFilter(&pointers);
}

void ModuleOf(const void* address, std::string& moduleName, std::uintptr_t& offset) {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &module);
    moduleName = ExtractFileName(ModuleFileName(module), g_pathRules);
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
}

// Converts an ANSI text in place for the console's OEM code page. The
// conversion lives in user32, which takes Wine tens of milliseconds to load
// at every start, so it is loaded only on this rare way out.
void ToConsoleText(std::string& text) {
    using CharToOemFn = BOOL(WINAPI*)(LPCSTR, LPSTR);
    const HMODULE user32 = LoadLibraryA("user32.dll");
    const FARPROC address = user32 != nullptr ? GetProcAddress(user32, "CharToOemA") : nullptr;
    if (address != nullptr) {
        reinterpret_cast<CharToOemFn>(reinterpret_cast<void*>(address))(text.c_str(), text.data());
    }
}

[[noreturn]] void Exit(int code) { ExitProcess(static_cast<UINT>(code)); }

// A console's Ctrl+C ends the process as the system does.
int StopSignal() { return 0; }

std::string SignalName(int signal) { return "signal " + std::to_string(signal); }

int LastError() { return static_cast<int>(GetLastError()); }

std::string ErrorText(int code) {
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    char buffer[256];
    const DWORD length = FormatMessageA(kFlags, nullptr, static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
    return std::string(buffer, length);
}

void SetErrorTextLocale(std::uint32_t localeId) { ::SetThreadLocale(localeId); }

}  // namespace platform::os
