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

namespace platform::posix {

namespace {

// What a worker creates under a final name is announced to the pass, which
// must not take that name for another file meanwhile.
class AnnouncedTo : public CreationListener {
public:
    explicit AnnouncedTo(const CopyAhead::Linking& linking) : linking_(linking) {}
    void Creating() override { linking_.Creating(); }
    void Created(const struct stat& made) override { linking_.Announce(made); }
    void Gone() override { linking_.Withdraw(); }

private:
    const CopyAhead::Linking& linking_;
};

}  // namespace

void CopyEntryAhead(const Creator& creator, Namer& namer, std::size_t entry, const std::string& source,
                    const std::string& target, AheadTools& tools, const CopyAhead::Linking& linking,
                    AheadResult& result) {
    std::string sourceName;
    struct stat byName {};
    const int sourceDir = tools.sources.DirectoryOf(source, sourceName);
    // Hard links are the pass's alone, which meets their names in order.
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(byName.st_mode) || (creator.archive && byName.st_nlink > 1)) {
        return;
    }
    std::string targetName;
    int targetDir = tools.targets.DirectoryOf(target, targetName);
    // A dry run's workers only look: nothing is made, nothing copied.
    const bool dryRun = CommandLine().dryRun;
    if (targetDir < 0) {
        if (dryRun) return;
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
    if (dryRun) return;
    if (directory != tools.checkedDirectory) {
        // Where letter case folds, naming needs the pass's record of names.
        // Inside the source first: the probe of an unknown file system
        // writes a name where it asks.
        tools.folds = InSource(directory, tools.targets) || FoldsLetterCase(targetDir);
        tools.checkedDirectory.assign(directory);
    }
    if (tools.folds) return;
    FileDescriptor in;
    // The look at the name stands for the file opened until the copy proves
    // it (FillCopy); with the archive switch its links are asked of the very
    // file.
    result.status = byName;
    if (creator.archive ? OpenSource(sourceDir, sourceName, in, result.status) || result.status.st_nlink > 1
                        : static_cast<bool>(OpenSourceAsSeen(sourceDir, sourceName, in))) {
        return;
    }
    AnnouncedTo listener(linking);
    NewCopy copy;
    if (CopyIntoNew(in.get(), result.status, creator.archive, targetDir, targetName, creator, tools.buffer, listener,
                    copy)) {
        return;
    }
    result.made = copy.made;
    result.unkept = copy.unkept;
    if (copy.stage == NewCopy::Stage::Named) {
        result.kind = AheadResult::Kind::Linked;
        return;
    }
    if (copy.stage != NewCopy::Stage::Nameless) return;  // the pass copies through a temporary name
    linking.Announce(result.made);
    const Error error = namer.Link(copy.nameless.get(), targetDir, targetName.c_str());
    if (!error) {
        if (copy.nameless.Close()) {
            result.kind = AheadResult::Kind::Linked;
            return;
        }
        // Its flush was checked before the link; a close that fails all the
        // same takes the copy back, and the pass copies the entry itself.
        (void)RemoveIfStill(targetDir, targetName, result.made);  // else the pass meets it as a file to replace
    }
    linking.Withdraw();
    if (error.Is(EEXIST)) {
        result.file = std::move(copy.nameless);
        result.kind = AheadResult::Kind::Prepared;
    }
}

}  // namespace platform::posix
