/*
 * Removes from the destination what the source lacks, in two phases. During the copy pass,
 * ClearWayFor removes an entry of the wrong type where the next entry lands. After the pass,
 * RemoveExtraneous rebuilds from the scan's list a map of each source directory to its sorted
 * names, and removes what the matching destination directory holds beyond them. It leaves out
 * directories that the scan listed incompletely. Both phases go through DecideRemoval and then
 * Remove, which share the cap, the counts and the halt flag. In a dry run, cleared_ remembers the
 * directories whose clearing was only listed.
 */
#include "engine/mirror.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "engine/zarnCopyBase.h"
#include "platform/system.h"

namespace zarnCopyBase {

using namespace platform;

namespace {

// Strips at most one trailing delimiter; an empty path stays empty.
std::string WithoutDelimiter(std::string path) {
    if (!path.empty() && path.back() == SystemPathRules().delimiter) path.pop_back();
    return path;
}

std::string Program() { return std::string(SystemCommandLineStyle().programName); }

// What the scan listed in one source directory.
struct Listed {
    std::vector<std::string> names;  // in name order, once each
    // Cleared where a listing in or of this directory was refused, so nothing in its destination
    // may be judged extraneous.
    bool complete = true;
};

// Where the scan lists files alone, a directory is named by what lies in
// it, in each directory above; up to the first directory already known,
// whose own are named.
void NameAbove(std::map<std::string, Listed>& dirs, std::string_view dir) {
    const char delimiter = SystemPathRules().delimiter;
    // Example with SourceRoot "R/": a fresh "R/a/b/" adds "b" to "R/a/"; if "R/a/" is fresh too,
    // it adds "a" to "R/", which ListedDirectories always holds, so the walk ends there at the
    // latest.
    while (dir.size() > SourceRoot.size()) {
        const std::string_view inner = dir.substr(0, dir.size() - 1);
        // inner lacks the trailing delimiter, so rfind finds the delimiter before the last name,
        // and cut is the index just after it.
        const std::size_t cut = inner.rfind(delimiter) + 1;
        const auto [above, fresh] = dirs.try_emplace(std::string(inner.substr(0, cut)));
        above->second.names.emplace_back(inner.substr(cut));
        // A directory already in the map had its line upward named when it was added, so the walk
        // stops; a duplicate name this adds is dropped by the final unique.
        if (!fresh) return;
        dir = above->first;
    }
}

// The listed source directories within reach, by path (so in name order),
// each with the names listed in it.
std::map<std::string, Listed> ListedDirectories(bool recurse) {
    std::map<std::string, Listed> dirs;
    const char delimiter = SystemPathRules().delimiter;
    // The root is always present, so NameAbove always ends at it and the destination root is
    // examined even when the list is empty.
    dirs[SourceRoot];
    // Entries come directory by directory: the last one found is not looked
    // up again for each of its names.
    Listed* parent = nullptr;
    std::string_view parentPath;
    for (std::size_t i = 0; i < FileList->Count(); ++i) {
        const std::string_view entry = FileList->Get(i);
        const bool refused = FileList->RefusedCode(i) != 0;
        const bool directory = entry.back() == delimiter;
        // The scan puts the root itself in the list only as refused, when its own listing failed.
        if (entry == SourceRoot) {
            dirs[SourceRoot].complete = false;
            continue;
        }
        // Example: "R/a/f" gives parent "R/a/" and name "f"; the directory entry "R/a/b/" gives
        // parent "R/a/" and name "b".
        const std::string_view path = directory ? entry.substr(0, entry.size() - 1) : entry;
        const std::size_t cut = path.rfind(delimiter) + 1;
        // parent and parentPath point into map nodes, which std::map never moves on insertion, so
        // later try_emplace calls leave them valid.
        if (parent == nullptr || path.substr(0, cut) != parentPath) {
            const auto [at, fresh] = dirs.try_emplace(std::string(path.substr(0, cut)));
            parent = &at->second;
            parentPath = at->first;
            if (fresh) NameAbove(dirs, parentPath);
        }
        parent->names.emplace_back(path.substr(cut));
        // A refused file makes its directory incomplete; a refused directory marks only its own
        // entry below, so its parent's other names still count.
        if (refused && !directory) parent->complete = false;
        if (directory && recurse) {
            // The key gives an empty source directory an entry, so extras in its destination are
            // removed too; a failed listing, which comes again as this path refused, clears
            // complete.
            Listed& own = dirs[std::string(entry)];
            own.complete = own.complete && !refused;
        }
    }
    for (auto& [dir, listed] : dirs) {
        std::vector<std::string>& names = listed.names;
        // Sorted and unique for the binary_search in RemoveExtraneous; the check skips the sort
        // where the scan's order already holds.
        if (!std::is_sorted(names.begin(), names.end())) std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return dirs;
}

}  // namespace

// The cap and the switches C, q and L are read once; Remove treats a negative cap as none.
Mirror::Mirror()
    : cap_(MaxRemovals()),
      keepGoing_(FindCmdLineSwitch('C')),
      quiet_(OptionGiven('q')),
      dryRun_(FindCmdLineSwitch('L')) {}

bool Mirror::Cleared(const std::string& destDir) const {
    for (const std::string& dir : cleared_) {
        // cleared_ entries end with the delimiter, so "D/a/" covers "D/a/b/" but not "D/ab/".
        if (destDir.starts_with(dir)) return true;
    }
    return false;
}

void Mirror::Remove(const std::string& destination) {
    RemovalSteps steps;
    // Asked before each removal. Example: with cap_ 2 and removed_ 2, the third removal is refused
    // and reported, counted as an error, and the run halts.
    steps.mayGoOn = [this](const std::string& path) {
        if (StopRequested()) return false;
        if (cap_ >= 0 && removed_ >= cap_) {
            // The cap as the command line spells it: "/" switches or options.
            const char* cap = SystemCommandLineStyle().switchPrefixes.front() == '/' ? "/MAXDEL" : "--max-delete";
            WriteErrorLine(Program() + ": more than " + std::to_string(cap_) + " removals (" + cap +
                           "): stopped before " + NameInMessage(path));
            ++errors_;
            halted_ = true;
            return false;
        }
        return true;
    };
    // Counts each removal the walk reports; in a dry run these are the removals it lists.
    steps.removed = [this](const std::string& path) {
        ++removed_;
        if (!quiet_) Output().WriteLine(dryRun_ ? "would remove " : "removed ", NameInMessage(path));
    };
    steps.listOnly = dryRun_;
    std::string failedAt;
    const int code = RemoveFromDestination(destination, steps, failedAt);
    if (code <= 0) return;  // done, or stopped where mayGoOn said
    // Raising and catching turns the system code into the Exception that the report takes. The
    // failure counts one error and, without C, halts the run.
    try {
        RaiseOSError(code);
    } catch (const Exception& failure) {
        ReportRemovalFailure(failure, failedAt);
    }
    ++errors_;
    if (!keepGoing_) halted_ = true;
}

void Mirror::ClearWayFor(const std::string& entry, const std::string& destination) {
    const char delimiter = SystemPathRules().delimiter;
    if (!ListsDirectories()) {
        // No entry of the list stands for a directory: each level above a
        // file is cleared when the first file below it comes.
        const std::string dir = ExtractFilePath(WithoutDelimiter(destination), SystemPathRules());
        // Example with DestRoot "D/" and destination "D/a/b/f": dir is "D/a/b/", and the loop
        // clears "D/a/" and then "D/a/b/". It skips each prefix that the last cleared directory
        // already covers.
        for (std::size_t end = dir.find(delimiter, DestRoot.size()); end != std::string::npos;
             end = dir.find(delimiter, end + 1)) {
            if (!clearedDir_.starts_with(dir.substr(0, end + 1))) ClearOne(true, dir.substr(0, end + 1));
        }
        // Remembered so that the next file in the same directory clears no level again.
        clearedDir_ = dir;
    }
    // Then the entry's own place; a trailing delimiter marks a directory entry.
    ClearOne(entry.back() == delimiter, destination);
}

void Mirror::ClearOne(bool directory, const std::string& destination) {
    const std::string target = WithoutDelimiter(destination);
    const std::string dir = ExtractFilePath(target, SystemPathRules());
    std::vector<DestinationEntry> found;
    // Looks up the single name of target in its directory; a failure, or nothing standing there,
    // leaves nothing to clear.
    if (ExamineDestination(dir, {}, target.substr(dir.size()), found) != 0 || found.empty()) return;
    RemovalFacts& facts = found.front().facts;
    facts.directoriesInReach = FindCmdLineSwitch('S');
    facts.namedExactly = true;
    facts.wrongType = facts.directory != directory;
    const Decision decision = DecideRemoval(facts);
    if (decision.verdict == Verdict::Remove) {
        Remove(target);
        // In a dry run, what stood at target is still there; recording it lets Cleared keep
        // RemoveExtraneous out of the directory and everything below it.
        if (dryRun_ && directory) cleared_.push_back(target + SystemPathRules().delimiter);
    }
    if (decision.verdict == Verdict::Report) {
        ReportKept(target, decision.reason);
        ++errors_;
    }
}

void Mirror::RemoveExtraneous() {
    const bool recurse = FindCmdLineSwitch('S');
    const LeaveOut patterns = CommandLineLeaveOut();
    std::map<std::string, Listed> dirs = ListedDirectories(recurse);
    std::vector<std::string> incomplete;
    // starts_with also matches the directory itself, so an incomplete directory shelters itself
    // and every directory below it.
    for (const auto& [dir, listed] : dirs) {
        if (!listed.complete) incomplete.push_back(dir);
    }
    for (const auto& [dir, listed] : dirs) {
        // Without S, only the root's destination is examined.
        bool under = !recurse && dir != SourceRoot;
        for (const std::string& partial : incomplete) under = under || dir.starts_with(partial);
        const std::string destDir = MapToDestination(dir, SourceRoot, DestRoot);
        if (under || Cleared(destDir)) continue;
        std::vector<DestinationEntry> entries;
        const int code = ExamineDestination(destDir, listed.names, std::string(), entries);
        // Unlike other examination failures, another mount counts an error but never ends the
        // removals.
        if (code == kOnAnotherMount) {
            ReportKept(destDir, "on another mount than DEST: nothing removed in it");
            ++errors_;
            continue;
        }
        if (code != 0) {
            try {
                RaiseOSError(code);
            } catch (const Exception& failure) {
                ReportRemovalFailure(failure, destDir);
            }
            ++errors_;
            // Without C, the first destination directory that cannot be examined ends the
            // removals.
            if (!keepGoing_) return;
            continue;
        }
        for (DestinationEntry& entry : entries) {
            // Remove can set the halt inside this loop, at the cap or after a failure.
            if (halted_ || StopRequested()) return;
            RemovalFacts& facts = entry.facts;
            // An entry of the other type went just before its copy, or stays.
            facts.namedExactly = std::binary_search(listed.names.begin(), listed.names.end(), entry.name);
            facts.directoriesInReach = recurse;
            facts.excluded =
                patterns.Excludes(std::string_view(dir).substr(SourceRoot.size()), entry.name, facts.directory);
            // Asked last, just before the removal: a file saved meanwhile stays.
            if (!facts.namedExactly && !facts.excluded) facts.backInSource = SourceStillHas(dir + entry.name);
            const Decision decision = DecideRemoval(facts);
            if (decision.verdict == Verdict::Remove) Remove(destDir + entry.name);
            if (decision.verdict == Verdict::Report) {
                ReportKept(destDir + entry.name, decision.reason);
                ++errors_;
            }
        }
    }
}

}  // namespace zarnCopyBase
