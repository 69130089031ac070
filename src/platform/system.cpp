// The run-time services, written once over each system's own calls.
#include "platform/system.h"

#include <memory>

#include "platform/cmdline.h"
#include "platform/force_directories.h"
#include "platform/os.h"
#include "platform/shell_quote.h"

namespace platform {

namespace {

std::string_view LineBreak() { return os::SystemConventions().lineBreak; }

bool OneLineReports() { return os::SystemConventions().failuresOnStandardError; }

std::string ProgramName() { return std::string(os::SystemConventions().commandLine.programName); }

// Where reports are one line, an output failure says what the system says,
// and lines go out whole: the reports go to standard error, which may be the
// same file or pipe.
ByteSink StandardOutputSink() {
    // Standard output is opened and written through the system's own calls; the settings below
    // apply only where reports are one line.
    ByteSink sink{os::OpenStandardOutput, os::WriteStandardOutput};
    if (OneLineReports()) {
        sink.describe = [](int code) { return "write error: " + SysErrorMessage(code); };
        sink.wholeLines = true;
    }
    return sink;
}

TextOutput g_output(StandardOutputSink(), std::string(LineBreak()));

// Made at start-up, for the whole run.
std::unique_ptr<os::FileCopier> g_copier;

// Writes the last-chance report for a failure raised at address and returns
// the exit code. What was printed before stands ahead of it.
int ReportUnhandled(const char* className, const std::string& message, const void* address) {
    g_output.Close();
    if (OneLineReports()) {
        // The system's text says all there is to say; an address means nothing here.
        std::string report = ProgramName() + ": " + (message.empty() ? std::string(className) : message);
        report += LineBreak();
        os::WriteStandardError(report);
        return 1;
    }
    std::string moduleName;
    std::uintptr_t offset = 0;
    // Fills moduleName and offset from the address of the failure for the report.
    os::ModuleOf(address, moduleName, offset);
    std::string report = LastChanceReport(className, moduleName, offset, message, LineBreak());
    // Converted in place before the line break is added.
    os::ToConsoleText(report);
    report += LineBreak();
    os::WriteStandardError(report);
    return 1;
}

int LastChance(const char* className, const std::string& message, const void* address) {
    os::ConsultSystemHandler(address);
    return ReportUnhandled(className, message, address);
}

bool ExistsForWalk(const std::string& path, void*) { return os::DirectoryExists(path); }
bool CreateForWalk(const std::string& path, void*) { return os::MakeDirectory(path); }

// Entries with these attribute bits are held back unless the mask asks for them.
constexpr std::uint32_t kFilteredBits = 2 | 4 | 8 | faDirectory;  // hidden, system, volume

// Reads entries until one is not held back. Any nonzero result, including the end of the listing,
// is returned as is, leaving rec unchanged.
int NextDelivered(SearchRec& rec) {
    std::uint32_t attributes = 0;
    std::string name;
    while (true) {
        const int result = os::NextEntry(*rec.listing, attributes, name);
        if (result != 0) return result;
        // heldBack is the complement of the caller's mask. An entry is skipped when it has a
        // hidden, system, volume or directory bit the mask lacks; for example, a directory under a
        // mask without faDirectory is skipped.
        if ((attributes & rec.heldBack & kFilteredBits) == 0) break;
    }
    rec.Attr = attributes;
    rec.Name = std::move(name);
    return 0;
}

}  // namespace

[[noreturn]] void RunProgram(int (*mainBlock)(), int argc, char** argv) {
    int exitCode = RunGuarded(
        [&] {
            // ReportUnhandled is handed over so failures the system side catches are reported the
            // same way.
            os::StartUp(argc, argv, ReportUnhandled);
            // Made after StartUp and before mainBlock, because every copy function below uses
            // g_copier.
            g_copier = std::make_unique<os::FileCopier>();
            const int code = mainBlock();
            if (os::SystemConventions().endOfOutputChecked) {
                // Flushed first so that a failed write is recorded before it is checked.
                g_output.Flush();
                // A reader that took what it wanted of the usage text or the
                // version and went is no failure.
                const Request request = CommandLineRequest();
                const bool answer = request == Request::Usage || request == Request::Version;
                if (!(answer && ReaderGone(g_output.RecordedError()))) g_output.Check();
            }
            return code;
        },
        LastChance);
    // Runs whether mainBlock returned or LastChance reported a failure.
    g_output.Close();
    // A run ended by a signal says so, as a process killed by it would.
    if (const int signal = os::StopSignal()) exitCode = 128 + signal;
    os::Exit(exitCode);
}

bool StopRequested() { return os::StopSignal() != 0; }

void ReportStop(std::size_t done, std::size_t listed) {
    const int signal = os::StopSignal();
    if (signal == 0) return;
    WriteErrorLine(ProgramName() + ": stopped by " + os::SignalName(signal) + " after " + std::to_string(done) +
                   " of " + std::to_string(listed) + " entries listed");
}

std::string ParamStr(int n) {
    if (n == 0) {
        // Without it the destination would silently become the root.
        std::string path = os::ExecutablePath();
        if (path.empty()) RaiseLastOSError();
        return path;
    }
    return ArgumentAt(os::Arguments(), n);
}

int ParamCount() { return static_cast<int>(os::Arguments().size()); }

bool FindCmdLineSwitch(char letter) { return os::SwitchGiven(letter); }

const CommandLineStyle& SystemCommandLineStyle() { return os::SystemConventions().commandLine; }

Request CommandLineRequest() {
    std::string problem;
    // Each of these two calls parses the arguments again; one keeps the request, the other only
    // the problem text.
    return os::ArgumentsRequest(problem);
}

std::string CommandLineProblem() {
    std::string problem;
    os::ArgumentsRequest(problem);
    return problem;
}

const PathRules& SystemPathRules() { return os::Rules(); }

LeaveOut CommandLineLeaveOut() { return LeaveOut(os::LeaveOutPatterns(), os::Rules(), os::LetterCaseFold()); }

// A letter counts as an option only under a command-line style with POSIX options.
bool OptionGiven(char letter) { return SystemCommandLineStyle().posixOptions && os::SwitchGiven(letter); }

bool MirrorRequested() { return os::SystemConventions().mirrors && os::SwitchGiven('M'); }

long long MaxRemovals() { return os::MaxRemovals(); }

TextOutput& Output() { return g_output; }

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) { os::SetRoots(sourceRoot, destRoot); }

void WriteErrorLine(std::string_view text) { os::WriteStandardErrorLine(std::string(text) + std::string(LineBreak())); }

// A code of 0 is never a gone reader, even where readerGoneError is 0.
bool ReaderGone(int code) { return code != 0 && code == os::SystemConventions().readerGoneError; }

// Names are quoted only in one-line reports.
std::string NameInMessage(const std::string& name) { return OneLineReports() ? ShellQuoted(name) : name; }

void ReportCopyFailure(const Exception& failure, const std::string& source, const std::string& destination) {
    if (OneLineReports()) {
        WriteErrorLine(ProgramName() + ": cannot copy " + ShellQuoted(source) + " to " + ShellQuoted(destination) +
                       ": " + failure.Message());
        return;
    }
    // Otherwise the failure line goes to the output, followed by each path indented on a line of
    // its own.
    WriteFailureLine(g_output, failure);
    g_output.WriteLine("  ", source);
    g_output.WriteLine("  ", destination);
}

void ReportRemovalFailure(const Exception& failure, const std::string& destination) {
    if (OneLineReports()) {
        WriteErrorLine(ProgramName() + ": cannot remove " + ShellQuoted(destination) + ": " + failure.Message());
        return;
    }
    WriteFailureLine(g_output, failure);
    g_output.WriteLine("  ", destination);
    g_output.WriteLine("  ", destination);
}

void ReportKept(const std::string& destination, const std::string& reason) {
    WriteErrorLine(ProgramName() + ": kept " + NameInMessage(destination) + ": " + reason);
}

void ReportRunFailure(const Exception& failure) {
    if (OneLineReports()) {
        WriteErrorLine(ProgramName() + ": " + failure.Message());
        return;
    }
    WriteFailureLine(g_output, failure);
}

bool DirectoryExists(const std::string& path) { return os::DirectoryExists(path); }

int NoDirectoryCode(const std::string& path) { return os::NoDirectoryCode(path); }

bool CreateDir(const std::string& path) { return os::MakeDirectory(path); }

bool ForceDirectories(const std::string& path) {
    return ForceDirectories(path, os::Rules(), DirectoryOps{ExistsForWalk, CreateForWalk});
}

bool DirectoryFailuresReported() { return os::SystemConventions().directoryFailuresReported; }

int MakeDirectoryFor(const std::string& sourceDir, const std::string& target) {
    // Copies prepared ahead of the pass make directories too: a level made
    // meanwhile fails the walk, and the next walk finds it standing.
    int error = 0;
    // Up to three walks. A failed walk counts as success if the target stands afterwards.
    // Otherwise the error is kept and the walk is tried again, and the error from the third
    // failure is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ForceDirectories(target)) {
            error = 0;
            break;
        }
        error = os::LastError();
        if (os::DirectoryExists(target)) {
            error = 0;
            break;
        }
    }
    // Also the levels made before a failure.
    os::DirectoryStandsFor(sourceDir, target);
    return error;
}

bool CopyOneFile(const std::string& existingFile, const std::string& newFile, bool failIfExists) {
    return g_copier->Copy(existingFile, newFile, failIfExists);
}

bool FileUpToDate(const std::string& existingFile, const std::string& newFile) {
    return g_copier->UpToDate(existingFile, newFile);
}

int ExamineDestination(const std::string& destDir, const std::vector<std::string>& listed, const std::string& only,
                       std::vector<DestinationEntry>& entries) {
    return g_copier->Examine(destDir, listed, only, entries);
}

bool SourceStillHas(const std::string& source) { return g_copier->SourceHas(source); }

int RemoveFromDestination(const std::string& target, const RemovalSteps& steps, std::string& failedAt) {
    return g_copier->Remove(target, steps, failedAt);
}

// The plan is registered at construction; the destructor ends it if End was not called.
CopiesAhead::CopiesAhead(std::size_t count, PairFn pairAt) { g_copier->Plan(count, std::move(pairAt)); }

CopiesAhead::~CopiesAhead() {
    if (!ended_) g_copier->EndPlan();
}

int ReportRunFailures() {
    int count = 0;
    std::string text;
    // Drains every queued failure, one line each, and returns how many there were.
    while (g_copier->TakeRunFailure(text)) {
        WriteErrorLine(ProgramName() + ": " + text);
        ++count;
    }
    return count;
}

void CopiesAhead::Reached(std::size_t i) const { g_copier->Reached(i); }

std::int32_t CopiesAhead::End() {
    std::int32_t failures = 0;
    // Only the first call ends the plan; later calls return 0, and the destructor skips EndPlan.
    if (ended_) return failures;
    ended_ = true;
    g_copier->EndPlan([&](const std::string& source, const std::string& target, int code) {
        try {
            // Raising and catching turns the code into the same Exception text as other failures,
            // so ReportCopyFailure writes it alike; each callback counts as one failure.
            RaiseOSError(code);
        } catch (const Exception& failure) {
            ReportCopyFailure(failure, source, target);
        }
        ++failures;
    });
    return failures;
}

[[noreturn]] void RaiseLastOSError() { RaiseOSError(os::LastError()); }

[[noreturn]] void RaiseOSError(int code) {
    // A one-line report carries the system's text alone.
    if (OneLineReports() && code != 0) throw EOSError(code, SysErrorMessage(code));
    throw EOSError(code, OSErrorMessage(code, SysErrorMessage(code), LineBreak()));
}

std::string SysErrorMessage(int code) { return TrimSystemText(os::ErrorText(code)); }

void SetErrorTextLocale(std::uint32_t localeId) { os::SetErrorTextLocale(localeId); }

bool SkipsDotDirectories() { return os::SystemConventions().skipsDotDirectories; }

bool ListsDirectories() { return os::SystemConventions().listsDirectories; }

int FindFirst(const std::string& dir, std::uint32_t attrMask, SearchRec& rec) {
    // Drops any earlier listing before a new one is opened.
    rec.listing.reset();
    rec.heldBack = ~attrMask;
    int error = 0;
    rec.listing = os::OpenListing(dir, error);
    if (!rec.listing) return error;
    const int result = NextDelivered(rec);
    // With no first entry, the listing is dropped, so FindNext reports the end of the listing.
    if (result != 0) rec.listing.reset();
    return result;
}

int FindNext(SearchRec& rec) { return rec.listing ? NextDelivered(rec) : os::kEndOfListing; }

void FindClose(SearchRec& rec) { rec.listing.reset(); }

bool EndOfListing(int code) { return code == os::kEndOfListing; }

bool GetDirectoryId(const std::string& dir, DirectoryId& id) { return os::DirectoryIdentity(dir, id.volume, id.index); }

std::string ResolvedDirectory(const std::string& dir) { return os::ResolvedDirectory(dir); }

int LinkLoopErrorCode() { return os::kLinkLoopError; }

int NameErrorCode(std::string_view name) { return os::NameErrorCode(name); }

}  // namespace platform
