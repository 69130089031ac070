#include "engine/zarnCopyBase.h"

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "platform/system.h"

namespace zarnCopyBase {

using namespace platform;

std::string SourceRoot;
std::string DestRoot;
std::unique_ptr<StringList> FileList;

void CreateFileList() { FileList = std::make_unique<StringList>(); }

void FreeFileList() { FileList.reset(); }

void BuildFileList() {
    if (!DirectoryExists(SourceRoot)) return;
    ScanDir(SourceRoot, *FileList, FindCmdLineSwitch('S'));
}

void ScanDir(std::string Dir, StringList& List, bool Recurse) {
    Dir = IncludeTrailingBackslash(Dir, SystemPathRules());
    SearchRec rec;
    for (int result = FindFirst(Dir, faAnyFile, rec); result == 0; result = FindNext(rec)) {
        if ((rec.Attr & faDirectory) == 0) {
            List.Add(Dir, rec.Name);
        } else if (Recurse && !rec.Name.empty() && rec.Name.front() != '.') {
            // Passes over "." and "..", and every directory named with a leading dot.
            ScanDir(Dir + rec.Name, List, true);
        }
    }
    FindClose(rec);
}

namespace {

void ReportFailedEntry(TextOutput& output, const Exception& failure, const std::string& entry,
                       const std::string& destination) {
    WriteFailureLine(output, failure);
    output.WriteLine("  ", entry);
    output.WriteLine("  ", destination);
}

}  // namespace

bool CopyFileList() {
    std::int32_t copied = 0;
    std::int32_t errors = 0;
    TextOutput& output = Output();
    SetThreadLocale(1033);  // the system's error texts in US English
    // Files arrive directory by directory: the last directory found or made
    // is not asked about again for each of its files.
    std::optional<std::string> confirmedDirectory;
    std::string entry;
    const std::size_t count = FileList->Count();
    for (std::size_t i = 0; i < count; ++i) {
        entry = FileList->Get(i);
        const std::string destination = MapToDestination(entry, SourceRoot, DestRoot);
        try {
            std::string directory = ExtractFilePath(destination, SystemPathRules());
            if (directory != confirmedDirectory && ForceDirectories(directory)) {
                confirmedDirectory = std::move(directory);
            }
            if (!CopyFileA(entry, destination, false)) RaiseLastOSError();
            ++copied;
            continue;
        } catch (const Exception& failure) {
            ReportFailedEntry(output, failure, entry, destination);
        } catch (const std::bad_alloc&) {
            ReportFailedEntry(output, EOutOfMemory(), entry, destination);
        }
        ++errors;
        if (!FindCmdLineSwitch('C')) break;
    }
    output.WriteLine(copied, " files copied; ", errors, " errors.");
    return errors == 0;
}

}  // namespace zarnCopyBase
