#include "engine/zarnCopyBase.h"

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/mirror.h"
#include "engine/summary.h"
#include "platform/system.h"

namespace zarnCopyBase {

using namespace platform;

std::string SourceRoot;
std::string DestRoot;
std::unique_ptr<StringList> FileList;

void CreateFileList() { FileList = std::make_unique<StringList>(); }

void FreeFileList() { FileList.reset(); }

void BuildFileList() {
    if (!DirectoryExists(SourceRoot)) {
        // Where the system counts it a failure, the pass reports it in the
        // place of the files, as a directory that cannot be listed.
        if (const int code = NoDirectoryCode(SourceRoot)) FileList->AddRefused(SourceRoot, code);
        return;
    }
    ScanDir(SourceRoot, *FileList, FindCmdLineSwitch('S'));
}

namespace {

// An entry met after the first subdirectory of its directory: it waits until
// that subdirectory has been listed, so that the list keeps depth-first order.
struct Waiting {
    std::string name;
    bool directory;
    int refusedCode;
    bool linked = false;  // a directory reached through a link
};

// One directory of the descent whose entries are read but not all placed.
struct Level {
    std::string dir;  // ends with the delimiter
    std::vector<Waiting> waiting;
    std::size_t next = 0;
    // Asked of the system only once a link below it is met.
    std::optional<DirectoryId> id = std::nullopt;
    // Reached through a link: this directory's own or one above it.
    bool throughLink = false;
};

// The directories the scan has entered through a link, by identity.
using EnteredSet = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// Whether dir, a directory reached through a link, was entered before: it is
// one the scan is inside (entering it would never end), or one it entered
// through a link already (links that lead to one directory from many places,
// doubling at each level, would cost the number of ways to it, not what it
// holds). Otherwise it is entered now. Identities are asked for only here,
// so that trees without links pay nothing for them.
bool EnteredBefore(const std::string& dir, std::vector<Level>& descent, EnteredSet& entered) {
    DirectoryId target;
    if (!GetDirectoryId(dir, target)) return false;
    if (entered.count({target.volume, target.index}) != 0) return true;
    for (Level& level : descent) {
        if (!level.id) {
            DirectoryId id;
            // A level that cannot tell is passed over as no match.
            level.id = GetDirectoryId(level.dir, id) ? id : DirectoryId{~std::uint64_t{0}, ~std::uint64_t{0}};
        }
        if (*level.id == target) return true;
    }
    entered.insert({target.volume, target.index});
    return false;
}

// A file in its place in the list: as it is, or refused with the system's code.
void AddFile(StringList& list, const std::string& dir, const std::string& name, int refusedCode) {
    if (refusedCode == 0) {
        list.Add(dir, name);
    } else {
        list.AddRefused(dir + name, refusedCode);
    }
}

// The entries the command line leaves out, told by their path below the root.
struct LeftOut {
    LeaveOut patterns;
    std::size_t rootLength;
    bool Excludes(std::string_view dir, std::string_view name, bool directory) const {
        return !patterns.Empty() && patterns.Excludes(dir.substr(rootLength), name, directory);
    }
};

// Reads every entry of dir and closes the listing before any subdirectory is
// entered, so that the depth of the tree never costs more than one open
// listing. Files before the first subdirectory go straight to the list. A
// listing that cannot be started, or breaks off, puts dir itself in the list
// as refused, after what was read of it. An entry left out is passed over
// as if it were not there: a directory is never entered.
void ReadDirectory(const std::string& dir, StringList& list, bool recurse, std::vector<Waiting>& waiting,
                   bool listDirectory, const LeftOut& leftOut) {
    const bool skipDots = SkipsDotDirectories();
    SearchRec rec;
    int result = FindFirst(dir, faAnyFile, rec);
    // Ahead of its entries, so that the pass makes it first, empty or not; a
    // directory that cannot be listed is reported in its place instead.
    if (listDirectory && (result == 0 || EndOfListing(result))) list.Add(dir);
    for (; result == 0; result = FindNext(rec)) {
        const bool directory = (rec.Attr & faDirectory) != 0;
        // Passes over "." and "..", and where the system's tools do, every
        // directory named with a leading dot.
        const bool dotted = !rec.Name.empty() && rec.Name.front() == '.';
        const bool passedOver = rec.Name.empty() || rec.Name == "." || rec.Name == ".." || (dotted && skipDots);
        if (directory && (!recurse || passedOver)) continue;
        if (leftOut.Excludes(dir, rec.Name, directory)) continue;
        const int refusedCode = NameErrorCode(rec.Name);
        if (waiting.empty() && !directory) {
            AddFile(list, dir, rec.Name, refusedCode);
        } else {
            const bool linked = directory && (rec.Attr & faReparsePoint) != 0;
            waiting.push_back(Waiting{std::move(rec.Name), directory, refusedCode, linked});
        }
    }
    FindClose(rec);
    if (!EndOfListing(result)) waiting.push_back(Waiting{std::string(), true, result});
}

}  // namespace

void ScanDir(std::string Dir, StringList& List, bool Recurse) {
    const PathRules& rules = SystemPathRules();
    std::vector<Level> descent;
    EnteredSet entered;
    descent.push_back(Level{IncludeTrailingBackslash(Dir, rules), {}, 0});
    const LeftOut leftOut{CommandLineLeaveOut(), descent.back().dir.size()};
    ReadDirectory(descent.back().dir, List, Recurse, descent.back().waiting, false, leftOut);
    while (!descent.empty() && !StopRequested()) {
        Level& level = descent.back();
        if (level.next == level.waiting.size()) {
            descent.pop_back();
            continue;
        }
        Waiting& entry = level.waiting[level.next++];
        if (!entry.directory) {
            AddFile(List, level.dir, entry.name, entry.refusedCode);
        } else if (entry.name.empty()) {
            // The level's own listing failed.
            List.AddRefused(level.dir, entry.refusedCode);
        } else if (entry.refusedCode != 0) {
            List.AddRefused(IncludeTrailingBackslash(level.dir + entry.name, rules), entry.refusedCode);
        } else if (std::string dir = IncludeTrailingBackslash(level.dir + entry.name, rules);
                   (entry.linked || level.throughLink) && EnteredBefore(dir, descent, entered)) {
            List.AddRefused(dir, LinkLoopErrorCode());
        } else {
            Level inner{std::move(dir), {}, 0, std::nullopt, entry.linked || level.throughLink};
            std::string().swap(entry.name);
            ReadDirectory(inner.dir, List, true, inner.waiting, ListsDirectories(), leftOut);
            descent.push_back(std::move(inner));  // level is not used after this
        }
    }
}

namespace {

// Entry i of the list and the path it is copied to.
void EntryAndDestination(std::size_t i, std::string& entry, std::string& destination) {
    entry = FileList->Get(i);
    destination = MapToDestination(entry, SourceRoot, DestRoot);
}

// A directory the scan listed to be made (its path ends with the delimiter),
// as opposed to a file; a refused entry is neither.
bool IsDirectoryEntry(std::string_view entry) { return !entry.empty() && entry.back() == SystemPathRules().delimiter; }

}  // namespace

namespace {

// What the pass does with an entry. A dry run decides as the real run does
// and stops there.
enum class Action { Refused, MakeDirectory, UpToDate, Copy };

// The one decision of the pass for entry i, for the real run and the dry
// run alike; only reads. The copier is told the pass has come to i first.
Action Decide(std::size_t i, const std::string& entry, const std::string& destination, bool update,
              const CopiesAhead& ahead) {
    if (FileList->RefusedCode(i) != 0) return Action::Refused;
    ahead.Reached(i);
    if (IsDirectoryEntry(entry)) return Action::MakeDirectory;
    // Asked before the directory is made, so that an unchanged tree makes
    // and touches nothing.
    return update && FileUpToDate(entry, destination) ? Action::UpToDate : Action::Copy;
}

// The copy pass's state while it walks the list.
struct Pass {
    const bool update = FindCmdLineSwitch('U');
    const bool mirroring = MirrorRequested();
    const bool dryRun = FindCmdLineSwitch('L');
    const bool keepGoing = FindCmdLineSwitch('C');
    // Each file copied listed, and in a dry run each file to copy.
    const bool listCopies = OptionGiven('v');
    const bool quiet = OptionGiven('q');
    TextOutput& output = Output();
    RunCounts counts;
    Mirror mirror;
    // Files arrive directory by directory: the last directory found or made
    // is not asked about again for each of its files.
    std::optional<std::string> confirmedDirectory;
    // A directory the pass could not make: its report covers what lies below it.
    std::string unmade;

    // Carries out what was decided for a file or directory to make.
    void Carry(Action action, const std::string& entry, const std::string& destination) {
        if (mirroring) mirror.ClearWayFor(entry, destination);
        if (dryRun) return;
        if (action == Action::MakeDirectory) {
            if (const int error = MakeDirectoryFor(entry, destination)) RaiseOSError(error);
            confirmedDirectory = destination;
            return;
        }
        std::string directory = ExtractFilePath(destination, SystemPathRules());
        if (directory != confirmedDirectory) {
            if (ForceDirectories(directory)) {
                confirmedDirectory = std::move(directory);
            } else if (DirectoryFailuresReported()) {
                // The directory's own reason (a read-only file system, no
                // room) stands for the entry.
                RaiseLastOSError();
            }
        }
        if (!CopyOneFile(entry, destination, false)) RaiseLastOSError();
    }

    // Entry i in its turn; false where the pass stops.
    bool Take(std::size_t i, const std::string& entry, const std::string& destination, const CopiesAhead& ahead) {
        if (!unmade.empty() && entry.starts_with(unmade)) return true;
        Action action = Action::Refused;
        try {
            OutOfMemoryAsFailure([&] {
                action = Decide(i, entry, destination, update, ahead);
                // An entry the scan could not take fails here, in its place.
                if (action == Action::Refused) RaiseOSError(FileList->RefusedCode(i));
                if (action != Action::UpToDate) Carry(action, entry, destination);
            });
        } catch (const Exception& failure) {
            ReportCopyFailure(failure, entry, destination);
            if (action == Action::MakeDirectory) unmade = entry;
            ++counts.errors;
            return keepGoing;
        }
        if (action == Action::MakeDirectory) return true;
        if (action == Action::UpToDate) {
            ++*counts.upToDate;
            return true;
        }
        ++counts.copied;
        // Outside the entry's failures: a line that cannot be written ends the pass.
        if (dryRun) {
            if (!quiet) output.WriteLine("would copy ", NameInMessage(entry), " -> ", NameInMessage(destination));
            return true;
        }
        if (listCopies) output.WriteLine(NameInMessage(entry), " -> ", NameInMessage(destination));
        // What the copy could not keep is an error of the run, but the
        // file is copied and the run goes on.
        counts.errors += ReportRunFailures();
        return true;
    }
};

}  // namespace

bool CopyFileList() {
    if (MirrorRequested() && !MirrorMayRun()) return false;
    Pass pass;
    if (pass.update) pass.counts.upToDate = 0;
    SetErrorTextLocale(1033);  // the system's error texts in US English
    std::string entry;
    std::string destination;
    const std::size_t count = FileList->Count();
    // The copies may be prepared ahead; each takes effect in its turn below.
    CopiesAhead ahead(count, [](std::size_t i, std::string& source, std::string& target) {
        if (FileList->RefusedCode(i) != 0 || IsDirectoryEntry(FileList->Get(i))) return false;
        EntryAndDestination(i, source, target);
        return true;
    });
    std::size_t i = 0;
    for (; i < count && !StopRequested() && !pass.mirror.Halted(); ++i) {
        EntryAndDestination(i, entry, destination);
        if (!pass.Take(i, entry, destination, ahead)) break;
    }
    // Removals come after every copy, so that a stop leaves more, never less.
    if (pass.mirroring) {
        if (i == count && !pass.mirror.Halted() && !StopRequested()) pass.mirror.RemoveExtraneous();
        pass.counts.errors += pass.mirror.Errors();
        pass.counts.removed = pass.mirror.Removed();
    }
    pass.counts.errors += ahead.End();
    pass.counts.errors += ReportRunFailures();
    ReportStop(i, count);
    if (!pass.quiet) pass.output.WriteLine(SummaryLine(pass.counts, pass.dryRun));
    return pass.counts.errors == 0;
}

}  // namespace zarnCopyBase
