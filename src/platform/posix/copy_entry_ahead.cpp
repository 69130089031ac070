// The entry a worker copies ahead of the pass.
#include "platform/posix/copy_entry_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/posix/command_line.h"
#include "platform/posix/destination.h"
#include "platform/posix/in_source.h"
#include "platform/posix/letter_case.h"
#include "platform/posix/own_name.h"

namespace platform::posix {

void CopyEntryAhead(const Creator& creator, Namer& namer, std::size_t entry, const std::string& source,
                    const std::string& target, AheadTools& tools, const CopyAhead::Linking& linking,
                    AheadResult& result) {
    std::string sourceName;
    struct stat byName {};
    const int sourceDir = tools.sources.DirectoryOf(source, sourceName);
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(byName.st_mode)) {
        return;
    }
    std::string targetName;
    int targetDir = tools.targets.DirectoryOf(target, targetName);
    if (targetDir < 0) {
        const std::string directory = ExtractFilePath(target, os::Rules());
        if (errno != ENOENT || MakeMissing(directory, entry, true, tools.targets)) return;
        TheDestination().Touch(source, target, entry);
        targetDir = tools.targets.DirectoryOf(target, targetName);
        if (targetDir < 0) return;
    }
    const std::string_view directory = std::string_view(target).substr(0, target.size() - targetName.size());
    // The pass's checks of an up-to-date file against the run's record are
    // left to it; whether its directory is the source's is told here, where
    // that directory is open.
    struct stat standing {};
    if (CommandLine().update && fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
        tools.sameSizeAndTime(byName, sourceDir, standing, targetDir)) {
        if (InSource(directory, tools.targets)) return;
        result.status = byName;
        result.made = standing;
        result.kind = AheadResult::Kind::UpToDate;
        return;
    }
    if (directory != tools.checkedDirectory) {
        // Where letter case folds, naming needs the pass's record of names.
        // Inside the source first: the probe of an unknown file system
        // writes a name where it asks.
        tools.folds = InSource(directory, tools.targets) || FoldsLetterCase(targetDir);
        tools.checkedDirectory.assign(directory);
    }
    if (tools.folds) return;
    FileDescriptor in;
    // The run's own copies are the pass's record: one met here is the pass's.
    if (OpenChecked(sourceDir, sourceName, source, byName, nullptr, in, result.status)) return;
    if (result.status.st_size <= creator.ownNameAtMost && creator.way == NewFileWay::TemporaryName) {
        const Error error =
            CopyUnderTemporaryName(in.get(), targetDir, targetName, result.status, creator, tools.buffer, result.made,
                                   [&](const struct stat& made) { linking.Announce(made); });
        if (!error) {
            result.kind = AheadResult::Kind::Linked;
            return;
        }
        linking.Withdraw();
        if (!error.Is(EEXIST)) return;
    } else if (result.status.st_size <= creator.ownNameAtMost) {
        OwnNameFile created;
        linking.Creating();
        const Error error = created.Create(targetDir, targetName);
        if (!error) {
            linking.Announce(created.Made());
            result.made = created.Made();
            if (!FillCopy(in.get(), created.get(), result.status, creator, tools.buffer, 0, result.made) &&
                !created.Keep()) {
                result.kind = AheadResult::Kind::Linked;
                return;
            }
            created.Remove();  // gone before the pass may take the name for another file
        }
        linking.Withdraw();
        // A taken name is copied without a name, for the pass to rename over it.
        if (!error.Is(EEXIST)) return;
    }
    // Naming a file without a name may take /proc: without it, the pass's.
    if (!creator.canNameAnonymous) return;
    const mode_t bits = creator.CopyMode(result.status) & 0777;
    result.made = {};
    FileDescriptor out(CreateAnonymous(targetDir, bits));
    if (!out.valid() || FillCopy(in.get(), out.get(), result.status, creator, tools.buffer, bits, result.made)) {
        return;
    }
    linking.Announce(result.made);
    const Error error = namer.Link(out.get(), targetDir, targetName.c_str());
    if (!error) {
        result.kind = AheadResult::Kind::Linked;
        return;
    }
    linking.Withdraw();
    if (error.Is(EEXIST)) {
        result.file = std::move(out);
        result.kind = AheadResult::Kind::Prepared;
    }
}

}  // namespace platform::posix
