// What each operating system provides beneath the platform layer: its own
// calls and nothing else. The layer itself (system.h) is written once on top
// of this, in system.cpp; each system implements it in its own folder, and
// the unit tests implement it over an in-memory tree.
//
// Errors, one rule at each level:
// - Above this interface: a failure the program reports is an exception of
//   its failure family (failures.h), as the engine's contract has it,
//   raised in system.cpp or the engine, never here.
// - This interface: a call says whether it worked (bool, or the system's
//   code where the caller needs the code) and leaves the reason in
//   LastError, as the engine's contract asks of each system.
// - Beneath it on POSIX (posix/): every step that can fail returns a
//   posix::Error (posix/error.h): nothing, the system's code, or the named
//   surprise of the copy pass; a step that gives a value back (a descriptor,
//   a name) gives an empty one back instead (-1, empty) with errno, as the
//   system's own calls do. errno is set from an Error once, at this
//   interface. Clean-up that can fail (a temporary name discarded) returns
//   its Error too, and FirstFailure says which one the report gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cmdline.h"
#include "platform/leave_out.h"
#include "platform/listing_handle.h"
#include "platform/path_text.h"
#include "platform/removal.h"

namespace platform::os {

// Process --------------------------------------------------------------------

// Reports a failure nobody handled (class name, message, raising address)
// and gives the exit code; handed to StartUp for the fault hook.
using FaultReportFn = int (*)(const char* className, const std::string& message, const void* address);

// Takes the arguments (main's, or the system's own command line), fixes the
// path rules and hooks processor faults to report.
void StartUp(int argc, char** argv, FaultReportFn report);
// The arguments ParamStr gives: all of them, or where the system takes
// options, the operands alone.
const std::vector<std::string>& Arguments();
// What the arguments ask for; for a refused command line, problem says why.
Request ArgumentsRequest(std::string& problem);
// Whether the switch for letter was given, worked out afresh each call.
bool SwitchGiven(char letter);
// The most entries a mirror may remove; -1 for no cap.
long long MaxRemovals();
const PathRules& Rules();
// The leave-out patterns the command line gave, in order.
const std::vector<std::string>& LeaveOutPatterns();
// Letter case folded as the copy compares names; null where it compares
// them exactly.
FoldFn LetterCaseFold();

// What is fixed for each system, defined once in its own files.
struct Conventions {
    CommandLineStyle commandLine;  // how its users write the command line
    std::string_view lineBreak;
    // Whether the last hand-over of standard output at the end is checked
    // like every line, so that output lost there is still reported.
    bool endOfOutputChecked = false;
    // Whether a destination directory that cannot be made is reported with
    // the system's reason for it; otherwise the copy that follows reports
    // its own failure.
    bool directoryFailuresReported = false;
    // Whether the scan passes over directories whose names begin with a dot,
    // where the system's own tools leave them out; elsewhere a dot only hides
    // a name from listings, and they are copied like any other.
    bool skipsDotDirectories = false;
    // Whether the scan lists each directory of the tree too, so that the pass
    // makes the empty ones, as the system's own copiers do.
    bool listsDirectories = false;
    // Whether each failure is one line on standard error ("program: cannot
    // copy 'SRC' to 'DST': text"), as the system's own tools report, and the
    // last-chance report one line of the system's text; otherwise each is a
    // block of lines on standard output.
    bool failuresOnStandardError = false;
    // The output error that only tells that the reader has gone (a pipe
    // closed early); 0 where there is none.
    int readerGoneError = 0;
    // Whether this build removes from the destination what the source lacks
    // when the command line asks; where it does not, no switch reaches it.
    bool mirrors = false;
};
const Conventions& SystemConventions();

// The running executable's full path; empty with the reason in LastError.
std::string ExecutablePath();
// Gives the system's own handler a look at a failure nobody handled, before
// the program reports it.
void ConsultSystemHandler(const void* address);
// The file name of the module holding address, and address's offset in it.
void ModuleOf(const void* address, std::string& moduleName, std::uintptr_t& offset);
// Converts a report for the standard error device's character set.
void ToConsoleText(std::string& text);
[[noreturn]] void Exit(int code);
// The signal that asked the run to end early, or 0.
int StopSignal();
// A signal's name for a report: "SIGINT".
std::string SignalName(int signal);

// Errors ---------------------------------------------------------------------

int LastError();
// The system's text for code, untrimmed; empty when it has none.
std::string ErrorText(int code);
// Sets the calling thread's locale, which chooses the language of ErrorText.
void SetErrorTextLocale(std::uint32_t localeId);

// Standard streams -----------------------------------------------------------

// 0, or an I/O error code (105 when there is no usable standard output).
int OpenStandardOutput(bool& isCharDevice);
int WriteStandardOutput(const char* data, std::size_t size);
// The last-chance report, at the very end (a fault handler may write it).
void WriteStandardError(std::string_view text);
// A line while the run goes on: a progress line there steps aside for it.
void WriteStandardErrorLine(std::string_view text);

// Files ----------------------------------------------------------------------

// The two roots as the driver settled them, before the scan. Files are
// written only below the destination root, never through a link there.
void SetRoots(const std::string& sourceRoot, const std::string& destRoot);

bool DirectoryExists(const std::string& path);
// For a source path that names no directory: the system's code where that
// is a failure, 0 where it only means nothing to copy.
int NoDirectoryCode(const std::string& path);
// True when the system created the directory (natively also when one made
// meanwhile by the run's own workers stands there); false with the reason in
// LastError.
bool MakeDirectory(const std::string& path);
// The directories the run made for target and above it (both ending with the
// delimiter) stand for sourceDir and those above it, level by level, where
// the system gives made directories their source's mode and times. Keeps
// LastError.
void DirectoryStandsFor(const std::string& sourceDir, const std::string& target);

// Copies files for the whole run, and keeps what it learns on the way: which
// ways of naming a new file work here, and every destination it has written,
// so that no later entry of the run replaces one. Made once at start-up.
class FileCopier {
public:
    FileCopier();
    ~FileCopier();
    FileCopier(const FileCopier&) = delete;
    FileCopier& operator=(const FileCopier&) = delete;

    // Copies source over target (unless failIfExists and target exists).
    // False on failure, with the reason in LastError.
    bool Copy(const std::string& source, const std::string& target, bool failIfExists);
    // Whether target is a regular file of source's size and modification
    // time (at the coarser of the two file systems' resolutions) that a copy
    // in turn would replace: never a file this run wrote, nor the source
    // itself. Reads only; false when it cannot tell.
    bool UpToDate(const std::string& source, const std::string& target);

    // The i-th copy the pass will ask for, in order; false for none.
    using PairFn = std::function<bool(std::size_t i, std::string& source, std::string& target)>;
    // Until EndPlan, the copier may prepare those copies ahead, where it can
    // without any visible effect; each takes effect only when Copy asks for
    // it. pairAt is called from other threads.
    void Plan(std::size_t count, PairFn pairAt);
    // The pass has come to entry index of the plan; Copy asks for it next.
    void Reached(std::size_t index);
    // A failure met at the end of the plan, in what the pass did not ask
    // for: the source, the target, the system's code.
    using FailedFn = std::function<void(const std::string& source, const std::string& target, int code)>;
    // Stops preparing; what was prepared and not asked for vanishes. Then
    // gives what the run made its last touches (natively each directory made
    // its source's mode and times) and, where the system does, syncs it;
    // each failure there, or in taking back what was prepared, goes to
    // failed. A second call finds nothing to do.
    void EndPlan(const FailedFn& failed = nullptr);
    // A failure that is no single file's and does not stop the run (a kind
    // of what the copies keep that a destination could not hold, once for
    // each of its file systems; a sync that failed), as one line without
    // the program's name; false when none is waiting.
    bool TakeRunFailure(std::string& text);

    // For the mirror, while the plan lasts. The entries of destDir (a
    // destination directory ending with the delimiter) that may go, each
    // with what the system tells of it: those whose names are not among
    // listed (the names the source listed there, best in name order; an
    // entry named there may be left out), or only (when not empty: that
    // entry alone). 0 (a missing destDir has no entries), kOnAnotherMount,
    // or the system's code.
    int Examine(const std::string& destDir, const std::vector<std::string>& listed, const std::string& only,
                std::vector<DestinationEntry>& entries);
    // Whether the source has an entry at source now, asked afresh.
    bool SourceHas(const std::string& source);
    // Removes target, below the destination root, and when it is a
    // directory all it holds, without following a link or crossing into
    // another mount. 0, or the system's code with where it failed.
    int Remove(const std::string& target, const RemovalSteps& steps, std::string& failedAt);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Directory listing ----------------------------------------------------------

// Opens the listing of dir (which ends with the delimiter); null with the
// system's code in error when it cannot start. An empty directory opens.
ListingPtr OpenListing(const std::string& dir, int& error);
// 0 with the next entry's attribute word and name, kEndOfListing after the
// last one, or the system's code when the listing broke off.
int NextEntry(Listing& listing, std::uint32_t& attributes, std::string& name);
extern const int kEndOfListing;
// The identity of the directory at dir (volume and file number), asked only
// for directories listed as links; false where the system cannot tell.
bool DirectoryIdentity(const std::string& dir, std::uint64_t& volume, std::uint64_t& index);
// dir (ending with the delimiter) spelt so that a ".." added to it leads to
// the directory that holds it in fact: where the system reads ".." by the
// name's text, every link on the way resolved; dir itself where ".." is
// already the real parent, or where the system cannot tell.
std::string ResolvedDirectory(const std::string& dir);
// The code for a directory reached through a link that leads back to one
// the scan is inside, or to one it entered through a link already.
extern const int kLinkLoopError;
// The system's code for a listed name that its path rules would read or
// write as another name; 0 for a name that is what it says.
int NameErrorCode(std::string_view name);

}  // namespace platform::os
