// zarncopy: copies every file under a source directory into a destination
// directory, keeping each file's path relative to the source.
//   zarncopy SOURCE [DEST] [/S] [/C]          (Windows)
//   zarncopy [OPTION]... SOURCE DEST          (POSIX)
#include "usage.h"

#include "engine/mirror.h"
#include "engine/zarnCopyBase.h"
#include "platform/system.h"

using namespace zarnCopyBase;
using namespace platform;

namespace {

// The exit code of a command line refused before anything was copied, where
// the command line takes options; where the switches are the copy's own, the
// exit codes are 0 and 1 alone.
constexpr int kRefused = 2;

// Frees the list on every way out of the main block.
struct FileListCleanup {
    ~FileListCleanup() { FreeFileList(); }
};

// What the command line asks for, done; gives the exit code.
int Run() {
    const Request request = CommandLineRequest();
    if (request == Request::Refused) {
        WriteErrorLine(usage::RefusalLine(CommandLineProblem(), SystemCommandLineStyle()));
        return SystemCommandLineStyle().posixOptions ? kRefused : 1;
    }
    const CommandLineStyle& style = SystemCommandLineStyle();
    try {
        if (usage::WriteRequested(Output(), request, style, SystemPathRules().delimiter)) return 0;
    } catch (const EInOutError& failure) {
        // A reader that took what it wanted of the text and went is no failure.
        if (ReaderGone(failure.ErrorCode)) return 0;
        throw;
    }
    SourceRoot = ParamStr(1);
    // An empty source does nothing, but a mirror asked of one (an empty
    // variable in a script) is refused, so that the script learns of it.
    if (SourceRoot.empty()) return MirrorRequested() && !MirrorMayRun() ? 1 : 0;
    DestRoot = ParamStr(2);
    const PathRules& rules = SystemPathRules();
    // Where the switches stand anywhere, a second argument without any
    // delimiter is no destination; operands always name theirs.
    if (!style.posixOptions && !HasDelimiter(DestRoot, rules)) {
        DestRoot = ExtractFilePath(ParamStr(0), rules);
    }
    SourceRoot = IncludeTrailingBackslash(SourceRoot, rules);
    DestRoot = IncludeTrailingBackslash(DestRoot, rules);
    SetRoots(SourceRoot, DestRoot);
    BuildFileList();
    return CopyFileList() ? 0 : 1;
}

int MainBlock() {
    CreateFileList();
    FileListCleanup cleanup;
    try {
        return OutOfMemoryAsFailure(Run);
    } catch (const Exception& failure) {
        ReportRunFailure(failure);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) { RunProgram(MainBlock, argc, argv); }
