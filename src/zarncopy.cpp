// zarncopy: copies every file under a source directory into a destination
// directory, keeping each file's path relative to the source.
//   zarncopy SOURCE [DEST] [/S] [/C]
#include <new>

#include "usage.h"

#include "engine/zarnCopyBase.h"
#include "platform/system.h"

using namespace zarnCopyBase;
using namespace platform;

namespace {

// Frees the list on every way out of the main block.
struct FileListCleanup {
    ~FileListCleanup() { FreeFileList(); }
};

int MainBlock() {
    CreateFileList();
    bool CopySucceeded = false;
    {
        FileListCleanup cleanup;
        try {
            if (usage::WriteRequested(Output(), CommandLineRequest(), SystemCommandLineStyle(),
                                      SystemPathRules().delimiter)) {
                return 0;
            }
            SourceRoot = ParamStr(1);
            if (SourceRoot.empty()) return 0;
            DestRoot = ParamStr(2);
            const PathRules& rules = SystemPathRules();
            // A second argument without any delimiter is no destination.
            if (!HasDelimiter(DestRoot, rules)) DestRoot = ExtractFilePath(ParamStr(0), rules);
            SourceRoot = IncludeTrailingBackslash(SourceRoot, rules);
            DestRoot = IncludeTrailingBackslash(DestRoot, rules);
            SetRoots(SourceRoot, DestRoot);
            BuildFileList();
            CopySucceeded = CopyFileList();
        } catch (const Exception& failure) {
            WriteFailureLine(Output(), failure);
        } catch (const std::bad_alloc&) {
            WriteFailureLine(Output(), EOutOfMemory());
        }
    }
    return CopySucceeded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { RunProgram(MainBlock, argc, argv); }
