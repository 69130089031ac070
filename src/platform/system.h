// The run-time services the engine and the driver use: process, arguments,
// standard output, files, failures and directory listing. Written once over
// each system's own calls (os.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/leave_out.h"
#include "platform/listing_handle.h"
#include "platform/path_text.h"
#include "platform/removal.h"
#include "platform/text_output.h"

namespace platform {

// Process --------------------------------------------------------------------

// Runs the program's main block between the start-up and the end sequence:
// a failure escaping it gets the last-chance report on standard error and
// exit code 1. Ends the process; never returns. The arguments are those main
// received; a system that keeps the command line as one text cuts it itself.
[[noreturn]] void RunProgram(int (*mainBlock)(), int argc, char** argv);

// Whether a signal asked the run to end: the scan and the pass stop at the
// next entry, and the exit code tells the signal.
bool StopRequested();
// Where a signal asked the run to end, says so in a line on standard error,
// with how far the copy pass got: done of the listed entries. The summary
// alone would read as a run that ended well.
void ReportStop(std::size_t done, std::size_t listed);

// Argument n of the command line, the empty text when there are fewer;
// ParamStr(0) is the full path of the running executable.
std::string ParamStr(int n);
int ParamCount();
// Whether some argument is the switch for letter, worked out afresh each call.
bool FindCmdLineSwitch(char letter);

// This system's way of writing the command line, and what the arguments ask
// for by it: a copy, the usage text or the version, or nothing because the
// command line was refused (CommandLineProblem says why, in one line).
const CommandLineStyle& SystemCommandLineStyle();
Request CommandLineRequest();
std::string CommandLineProblem();

const PathRules& SystemPathRules();

// The leave-out patterns of the command line, set to match source entries
// with letter case compared as the copy compares names.
LeaveOut CommandLineLeaveOut();

// Whether the command line gave the option for letter, where the system's
// command line has options: q (no summary), v (list each file copied).
// Never on a system whose switches are the copy's own.
bool OptionGiven(char letter);

// Whether the run removes from the destination what the source lacks:
// asked for, and built on this system.
bool MirrorRequested();
// The most entries a mirror may remove; -1 for no cap.
long long MaxRemovals();

// The standard output text file.
TextOutput& Output();
// Writes text and a line end to standard error at once; a failure is ignored.
void WriteErrorLine(std::string_view text);
// Whether an output failure with code only tells that the reader has gone
// (a pipe closed early), on systems where that may end a text quietly.
bool ReaderGone(int code);

// Failure reports, in the system's form: each failure one line on standard
// error ("zarncopy: cannot copy 'SRC' to 'DST': text", names quoted as the
// shell reads them), or the failure line and the two paths indented on
// standard output, where a write failure raises as for any line.
void ReportCopyFailure(const Exception& failure, const std::string& source, const std::string& destination);
// The same for a removal that failed, or an entry kept with a report.
void ReportRemovalFailure(const Exception& failure, const std::string& destination);
void ReportKept(const std::string& destination, const std::string& reason);
// The same for a failure of the run itself, outside any copy.
void ReportRunFailure(const Exception& failure);
// A name in a line about a copy, as the system's own tools show it.
std::string NameInMessage(const std::string& name);

// Files ----------------------------------------------------------------------

// The two roots as the driver settled them, once, before the scan: writes
// land only below the destination root, never through a link there.
void SetRoots(const std::string& sourceRoot, const std::string& destRoot);
bool DirectoryExists(const std::string& path);
// For a source path that names no directory: the system's code where that
// is a failure, 0 where it only means nothing to copy.
int NoDirectoryCode(const std::string& path);
// Creates one directory; false in every case but success. Never raises.
bool CreateDir(const std::string& path);
// The creation walk over DirectoryExists and CreateDir; false with the
// failed creation's reason left for RaiseLastOSError.
bool ForceDirectories(const std::string& path);
// Whether a directory that cannot be made is reported with that reason; if
// not, the copy into it reports its own.
bool DirectoryFailuresReported();
// The walk for target, a directory the scan listed (sourceDir, ending with
// the delimiter, as target does): what it makes takes sourceDir's mode and
// times where the system keeps them. 0 once target stands as a directory,
// else the system's code.
int MakeDirectoryFor(const std::string& sourceDir, const std::string& target);
// Copies a file, replacing an existing target unless failIfExists: the
// copy the engine's contract calls CopyFileA, under a name of its own. False
// on failure, with the reason left for RaiseLastOSError.
bool CopyOneFile(const std::string& existingFile, const std::string& newFile, bool failIfExists);
// Whether newFile already holds what a copy of existingFile would give, as
// far as size and time tell: a regular file (no link, no directory) of the
// same size and modification time, compared at the coarser of the two file
// systems' time resolutions. Contents are not read. False whenever a copy
// would do anything else (a file this run wrote, the source itself) or the
// system cannot tell; nothing is written or made.
bool FileUpToDate(const std::string& existingFile, const std::string& newFile);

// While it lives, the copies that CopyOneFile will be asked for may be prepared
// ahead, in the background and without any visible effect: pairAt(i, source,
// target) gives the i-th of count, in order, or false for one that will not
// be asked for, and is called from other threads. Each copy takes effect only
// when CopyOneFile asks for it; what is left when this goes vanishes.
class CopiesAhead {
public:
    using PairFn = std::function<bool(std::size_t i, std::string& source, std::string& target)>;
    CopiesAhead(std::size_t count, PairFn pairAt);
    ~CopiesAhead();
    // The pass has come to entry i; a CopyOneFile that follows is for it.
    void Reached(std::size_t i) const;
    // Ends the preparing before the summary and gives the copy its last
    // touches (the mode and times of the directories made, where the system
    // gives those; with --sync every file system synced), and reports each
    // failure there as a copy's; how many failed. The destructor does
    // nothing more.
    std::int32_t End();
    CopiesAhead(const CopiesAhead&) = delete;
    CopiesAhead& operator=(const CopiesAhead&) = delete;

private:
    bool ended_ = false;  // End was called: the destructor has nothing to do
};
// The mirror's services (os::FileCopier's), for while the plan lasts.
int ExamineDestination(const std::string& destDir, const std::vector<std::string>& listed, const std::string& only,
                       std::vector<DestinationEntry>& entries);
bool SourceStillHas(const std::string& source);
int RemoveFromDestination(const std::string& target, const RemovalSteps& steps, std::string& failedAt);

// Reports each failure that is no single file's and waits to be reported
// (what a destination could not keep, a failed sync), one line each on
// standard error; gives their number, each one error of the run.
int ReportRunFailures();
// Raises EOSError for the last failed system call's code.
[[noreturn]] void RaiseLastOSError();
// Raises EOSError for code.
[[noreturn]] void RaiseOSError(int code);
// The system's text for an error code, trimmed; empty when it has none.
std::string SysErrorMessage(int code);
// Sets the thread's locale, which chooses the language of the system's texts:
// the contract's SetThreadLocale, under a name of its own.
void SetErrorTextLocale(std::uint32_t localeId);

// Directory listing ----------------------------------------------------------

// Whether the scan passes over directories whose names begin with a dot.
bool SkipsDotDirectories();
// Whether the scan lists each directory below the source too (ending with
// the delimiter), so that the pass makes the empty ones.
bool ListsDirectories();

inline constexpr std::uint32_t faDirectory = 16;
inline constexpr std::uint32_t faAnyFile = 63;
// Beside faDirectory: a directory reached through a link, which may lead
// back to one above it. Systems whose listings never follow links never set it.
inline constexpr std::uint32_t faReparsePoint = 0x400;

struct SearchRec {
    std::uint32_t Attr = 0;      // as the system reports it
    std::string Name;            // long name, no directory part
    os::ListingPtr listing;      // open between FindFirst and the end
    std::uint32_t heldBack = 0;  // attribute bits whose entries are skipped
};

// Starts listing every entry of dir (which ends with the delimiter). 0 when an
// entry was delivered into rec, otherwise the system's error code with no
// listing left open. Entries with a hidden, system, volume or directory bit
// missing from attrMask are held back.
int FindFirst(const std::string& dir, std::uint32_t attrMask, SearchRec& rec);
// 0 when the next entry was delivered, otherwise an error code (end included).
int FindNext(SearchRec& rec);
void FindClose(SearchRec& rec);
// Whether a code from FindFirst or FindNext means only that there are no
// (more) entries, as opposed to a listing that failed.
bool EndOfListing(int code);

// Which directory stands at a path, however it was reached.
struct DirectoryId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const DirectoryId& other) const { return volume == other.volume && index == other.index; }
};
// False where the system cannot tell.
bool GetDirectoryId(const std::string& dir, DirectoryId& id);
// dir spelt so that ".." added to it leads to its real parent (os.h).
std::string ResolvedDirectory(const std::string& dir);
// The code for a directory reached through a link that leads back to one
// the scan is inside, or to one it entered through a link already; it is
// not entered.
int LinkLoopErrorCode();
// The system's error code for a listed name that this system's path rules
// would read or write as another name; 0 for a name that is what it says.
int NameErrorCode(std::string_view name);

}  // namespace platform
