// The entry a worker copies ahead of the pass.
#include "platform/posix/copy_entry_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/posix/command_line.h"
#include "platform/posix/destination.h"
#include "platform/posix/identity.h"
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

// A later name of a file an earlier entry took up: another name of that
// entry's copy where it stands complete and still under its name (its
// identity announced first, as a copy's is), else left to the pass.
void LinkAhead(const FirstCopies::First& first, int targetDir, const std::string& targetName, AheadTools& tools,
               const CopyAhead::Linking& linking, AheadResult& result) {
    if (!first.made) return;
    std::string firstName;
    const int firstDir = tools.firstCopies.DirectoryOf(first.target, firstName);
    struct stat there {};
    if (firstDir < 0 || fstatat(firstDir, firstName.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_dev != first.copy.st_dev || there.st_ino != first.copy.st_ino) {
        return;
    }
    linking.Announce(there);
    if (linkat(firstDir, firstName.c_str(), targetDir, targetName.c_str(), 0) != 0) {
        linking.Withdraw();
        return;
    }
    result.made = there;
    result.kind = AheadResult::Kind::Linked;
}

}  // namespace

bool FirstCopies::Claim(std::uint64_t identity, std::size_t entry, First& first) {
    MutexLock lock(mutex_);
    auto [it, fresh] = firsts_.try_emplace(identity);
    if (fresh || entry <= it->second.entry) {
        it->second = First{};
        it->second.entry = entry;
        return true;
    }
    first = it->second;
    return false;
}

void FirstCopies::Made(std::uint64_t identity, std::size_t entry, const struct stat& copy, const std::string& target) {
    MutexLock lock(mutex_);
    const auto it = firsts_.find(identity);
    if (it == firsts_.end() || it->second.entry != entry) return;  // an earlier name came since
    it->second.made = true;
    it->second.copy = copy;
    it->second.target = target;
}

namespace {

// The directory the entry's copy goes into, made where it is missing (not
// in a dry run); -1 where the worker leaves the entry to the pass.
int TargetDirectory(std::size_t entry, const std::string& source, const std::string& target, AheadTools& tools,
                    std::string& targetName) {
    const int found = tools.targets.DirectoryOf(target, targetName);
    if (found >= 0 || CommandLine().dryRun) return found;
    const std::string directory = ExtractFilePath(target, os::Rules());
    if (errno != ENOENT || MakeMissing(directory, entry, true, tools.targets)) return -1;
    TheDestination().Touch(source, target, entry);
    return tools.targets.DirectoryOf(target, targetName);
}

// Gives a finished copy its final name: made under it already, or linked
// there from a file without a name. One whose name was taken meanwhile
// waits, Prepared, for the pass.
void NameCopy(NewCopy& copy, Namer& namer, int targetDir, const std::string& targetName,
              const CopyAhead::Linking& linking, AheadResult& result) {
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

// Whether letter case folds in the directory, where naming needs the pass's
// record of names; asked once a directory. Inside the source first: the
// probe of an unknown file system writes a name where it asks.
bool Folds(std::string_view directory, int targetDir, AheadTools& tools) {
    if (directory != tools.checkedDirectory) {
        tools.folds = InSource(directory, tools.targets) || FoldsLetterCase(targetDir);
        tools.checkedDirectory.assign(directory);
    }
    return tools.folds;
}

}  // namespace

void CopyEntryAhead(const Creator& creator, Namer& namer, FirstCopies& firsts, std::size_t entry,
                    const std::string& source, const std::string& target, AheadTools& tools,
                    const CopyAhead::Linking& linking, AheadResult& result) {
    std::string sourceName;
    struct stat byName {};
    const int sourceDir = tools.sources.DirectoryOf(source, sourceName);
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(byName.st_mode)) {
        return;
    }
    std::string targetName;
    const int targetDir = TargetDirectory(entry, source, target, tools, targetName);
    if (targetDir < 0) return;
    // A dry run's workers only look: nothing is made, nothing copied.
    const bool dryRun = CommandLine().dryRun;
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
    if (Folds(directory, targetDir, tools)) return;
    // A file with more than one name: copied by the earliest of its names,
    // which its later names are linked to. The look at the name tells which
    // file it holds; a later name is not opened.
    result.status = byName;
    const bool linked = creator.archive && byName.st_nlink > 1;
    const std::uint64_t identity = IdentityOf(byName);
    if (linked) {
        FirstCopies::First first;
        if (!firsts.Claim(identity, entry, first)) {
            LinkAhead(first, targetDir, targetName, tools, linking, result);
            return;
        }
    }
    // The look at the name stands for the file opened until the copy proves
    // it (FillCopy).
    FileDescriptor in;
    if (OpenSourceAsSeen(sourceDir, sourceName, in)) return;
    AnnouncedTo listener(linking);
    NewCopy copy;
    if (CopyIntoNew(in.get(), result.status, false, targetDir, targetName, creator, tools.buffer, listener, copy)) {
        return;
    }
    result.made = copy.made;
    result.unkept = copy.unkept;
    // Another file opened than the name showed is no first copy of the one
    // claimed: the pass decides its names.
    const bool firstCopy = linked && IdentityOf(result.status) == identity;
    NameCopy(copy, namer, targetDir, targetName, linking, result);
    if (firstCopy && result.kind == AheadResult::Kind::Linked) firsts.Made(identity, entry, result.made, target);
}

}  // namespace platform::posix
