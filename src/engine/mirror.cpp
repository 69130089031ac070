#include "engine/mirror.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <vector>

#include "engine/zarnCopyBase.h"
#include "platform/system.h"

namespace zarnCopyBase {

using namespace platform;

namespace {

std::string WithoutDelimiter(std::string path) {
    if (!path.empty() && path.back() == SystemPathRules().delimiter) path.pop_back();
    return path;
}

std::string Program() { return std::string(SystemCommandLineStyle().programName); }

void Refuse(const std::string& why) { WriteErrorLine(Program() + ": not mirroring: " + why); }

// A root written as the delimiter alone: the top of every file system.
bool WholeFileSystem(const std::string& written) {
    const std::string delimiters{SystemPathRules().delimiter, '/'};
    return !written.empty() && written.find_first_not_of(delimiters) == std::string::npos;
}

// The identities of dir and of each directory above it, by the system's own
// parent links, so that no spelling or link hides where a root lies.
std::vector<DirectoryId> Ancestry(const std::string& dir) {
    std::vector<DirectoryId> ids;
    std::string path = ResolvedDirectory(dir);
    DirectoryId id;
    while (ids.size() < 4096 && GetDirectoryId(path, id)) {
        for (const DirectoryId& seen : ids) {
            if (seen == id) return ids;  // the top leads to itself
        }
        ids.push_back(id);
        path += "..";
        path += SystemPathRules().delimiter;
    }
    return ids;
}

// Whether dir is its own parent: the root of a drive or a file system,
// however it is written (an empty variable before a delimiter).
bool TopOfFileSystem(const std::string& dir) {
    const std::string resolved = ResolvedDirectory(dir);
    DirectoryId id;
    DirectoryId parent;
    return GetDirectoryId(resolved, id) && GetDirectoryId(resolved + ".." + SystemPathRules().delimiter, parent) &&
           id == parent;
}

// Whether a pattern leaves out the directory at inner, below outer by its
// text, or one above it there: then the mirror never reaches it.
bool LeftOutBelow(const std::string& outer, const std::string& inner) {
    if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    const LeaveOut patterns = CommandLineLeaveOut();
    const char delimiter = SystemPathRules().delimiter;
    std::size_t start = outer.size();
    for (std::size_t end; (end = inner.find(delimiter, start)) != std::string::npos; start = end + 1) {
        const std::string_view dir(inner.data() + outer.size(), start - outer.size());
        if (patterns.Excludes(dir, std::string_view(inner).substr(start, end - start), true)) return true;
    }
    return false;
}

// Why one root lies in the other, or the empty text.
std::string Overlap() {
    const std::vector<DirectoryId> source = Ancestry(SourceRoot);
    const std::vector<DirectoryId> dest = Ancestry(DestRoot);
    if (source.empty() || dest.empty()) return std::string();
    if (source.front() == dest.front()) return "SOURCE and DEST are one directory";
    for (const DirectoryId& id : dest) {
        if (id == source.front() && !LeftOutBelow(SourceRoot, DestRoot)) return "DEST lies inside SOURCE";
    }
    for (const DirectoryId& id : source) {
        if (id == dest.front() && !LeftOutBelow(DestRoot, SourceRoot)) return "SOURCE lies inside DEST";
    }
    return std::string();
}

// Where the first two arguments are the directories whatever they look like:
// one that is a switch ("/M", "/X:a") means the command line was mistyped.
bool LooksLikeSwitch(const std::string& argument) {
    const CommandLineStyle& style = SystemCommandLineStyle();
    if (argument.size() < 2 || style.switchPrefixes.find(argument.front()) == std::string_view::npos) return false;
    std::size_t end = 1;
    while (end < argument.size() && std::isalpha(static_cast<unsigned char>(argument[end]))) ++end;
    return end > 1 && (argument.size() == 2 || (end < argument.size() && argument[end] == ':'));
}

// Why the command line names roots a mirror must not take, where switches
// stand anywhere and DEST may fall back to the program's own directory.
std::string MistypedRoots() {
    if (SystemCommandLineStyle().posixOptions) return std::string();
    if (LooksLikeSwitch(ParamStr(1)) || LooksLikeSwitch(ParamStr(2))) {
        return "the first two arguments are SOURCE and DEST, and one of them is a switch";
    }
    const std::string own = ExtractFilePath(ParamStr(0), SystemPathRules());
    DirectoryId ownId;
    DirectoryId destId;
    if (!HasDelimiter(ParamStr(2), SystemPathRules()) ||
        (GetDirectoryId(own, ownId) && GetDirectoryId(DestRoot, destId) && ownId == destId)) {
        return "DEST is the program's own directory (a DEST without " + std::string(1, SystemPathRules().delimiter) +
               " stands for it)";
    }
    return std::string();
}

// Whether the directory at path is the source root or one above it.
bool HoldsSource(const std::string& path, const std::vector<DirectoryId>& source) {
    DirectoryId id;
    if (!GetDirectoryId(path, id)) return false;
    for (const DirectoryId& above : source) {
        if (above == id) return true;
    }
    return false;
}

// Whether the destination root holds an entry that an empty source would
// have removed, judged as the removal judges it: an entry a pattern leaves
// out, a directory out of the scan's reach, and the directory holding the
// source itself do not count.
bool HoldsRemovable(const std::string& dir, bool recurse) {
    const LeaveOut patterns = CommandLineLeaveOut();
    const std::vector<DirectoryId> source = Ancestry(SourceRoot);
    bool found = false;
    SearchRec rec;
    for (int result = FindFirst(dir, faAnyFile, rec); result == 0 && !found; result = FindNext(rec)) {
        const bool directory = (rec.Attr & faDirectory) != 0;
        const bool passedOver = rec.Name.empty() || rec.Name == "." || rec.Name == ".." ||
                                (directory && (!recurse || (rec.Name.front() == '.' && SkipsDotDirectories())));
        if (passedOver || patterns.Excludes(std::string_view(), rec.Name, directory)) continue;
        found = !directory || !HoldsSource(dir + rec.Name + SystemPathRules().delimiter, source);
    }
    FindClose(rec);
    return found;
}

// What the scan listed in one source directory.
struct Listed {
    std::vector<std::string> names;  // in name order, once each
    bool complete = true;
};

// Where the scan lists files alone, a directory is named by what lies in
// it, in each directory above; up to the first directory already known,
// whose own are named.
void NameAbove(std::map<std::string, Listed>& dirs, std::string_view dir) {
    const char delimiter = SystemPathRules().delimiter;
    while (dir.size() > SourceRoot.size()) {
        const std::string_view inner = dir.substr(0, dir.size() - 1);
        const std::size_t cut = inner.rfind(delimiter) + 1;
        const auto [above, fresh] = dirs.try_emplace(std::string(inner.substr(0, cut)));
        above->second.names.emplace_back(inner.substr(cut));
        if (!fresh) return;
        dir = above->first;
    }
}

// The listed source directories within reach, by path (so in name order),
// each with the names listed in it.
std::map<std::string, Listed> ListedDirectories(bool recurse) {
    std::map<std::string, Listed> dirs;
    const char delimiter = SystemPathRules().delimiter;
    dirs[SourceRoot];
    // Entries come directory by directory: the last one found is not looked
    // up again for each of its names.
    Listed* parent = nullptr;
    std::string_view parentPath;
    for (std::size_t i = 0; i < FileList->Count(); ++i) {
        const std::string_view entry = FileList->Get(i);
        const bool refused = FileList->RefusedCode(i) != 0;
        const bool directory = entry.back() == delimiter;
        if (entry == SourceRoot) {
            dirs[SourceRoot].complete = false;
            continue;
        }
        const std::string_view path = directory ? entry.substr(0, entry.size() - 1) : entry;
        const std::size_t cut = path.rfind(delimiter) + 1;
        if (parent == nullptr || path.substr(0, cut) != parentPath) {
            const auto [at, fresh] = dirs.try_emplace(std::string(path.substr(0, cut)));
            parent = &at->second;
            parentPath = at->first;
            if (fresh) NameAbove(dirs, parentPath);
        }
        parent->names.emplace_back(path.substr(cut));
        if (refused && !directory) parent->complete = false;
        if (directory && recurse) {
            Listed& own = dirs[std::string(entry)];
            own.complete = own.complete && !refused;
        }
    }
    for (auto& [dir, listed] : dirs) {
        std::vector<std::string>& names = listed.names;
        if (!std::is_sorted(names.begin(), names.end())) std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return dirs;
}

}  // namespace

bool MirrorMayRun() {
    const char delimiter = SystemPathRules().delimiter;
    if (ParamStr(1).empty()) {
        Refuse("SOURCE is empty");
    } else if (const std::string mistyped = MistypedRoots(); !mistyped.empty()) {
        Refuse(mistyped);
    } else if (WholeFileSystem(ParamStr(1)) || WholeFileSystem(ParamStr(2))) {
        Refuse("a root written as '" + std::string(1, delimiter) + "' alone is the whole file system");
    } else if (TopOfFileSystem(DestRoot)) {
        Refuse("DEST is the root of a file system (mirror into a directory on it)");
    } else if (!DirectoryExists(SourceRoot) ||
               (FileList->Count() == 1 && FileList->RefusedCode(0) != 0 && FileList->Get(0) == SourceRoot)) {
        Refuse("SOURCE " + NameInMessage(SourceRoot) + " cannot be listed");
    } else if (FileList->Count() == 0 && HoldsRemovable(DestRoot, FindCmdLineSwitch('S'))) {
        Refuse("SOURCE " + NameInMessage(SourceRoot) + " is empty and DEST is not (to empty DEST, remove it)");
    } else if (const std::string overlap = Overlap(); !overlap.empty()) {
        Refuse(overlap);
    } else {
        return true;
    }
    return false;
}

Mirror::Mirror()
    : cap_(MaxRemovals()),
      keepGoing_(FindCmdLineSwitch('C')),
      quiet_(OptionGiven('q')),
      dryRun_(FindCmdLineSwitch('L')) {}

bool Mirror::Cleared(const std::string& destDir) const {
    for (const std::string& dir : cleared_) {
        if (destDir.starts_with(dir)) return true;
    }
    return false;
}

void Mirror::Remove(const std::string& destination) {
    RemovalSteps steps;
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
    steps.removed = [this](const std::string& path) {
        ++removed_;
        if (!quiet_) Output().WriteLine(dryRun_ ? "would remove " : "removed ", NameInMessage(path));
    };
    steps.listOnly = dryRun_;
    std::string failedAt;
    const int code = RemoveFromDestination(destination, steps, failedAt);
    if (code <= 0) return;  // done, or stopped where mayGoOn said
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
        for (std::size_t end = dir.find(delimiter, DestRoot.size()); end != std::string::npos;
             end = dir.find(delimiter, end + 1)) {
            if (!clearedDir_.starts_with(dir.substr(0, end + 1))) ClearOne(true, dir.substr(0, end + 1));
        }
        clearedDir_ = dir;
    }
    ClearOne(entry.back() == delimiter, destination);
}

void Mirror::ClearOne(bool directory, const std::string& destination) {
    const std::string target = WithoutDelimiter(destination);
    const std::string dir = ExtractFilePath(target, SystemPathRules());
    std::vector<DestinationEntry> found;
    if (ExamineDestination(dir, {}, target.substr(dir.size()), found) != 0 || found.empty()) return;
    RemovalFacts& facts = found.front().facts;
    facts.directoriesInReach = FindCmdLineSwitch('S');
    facts.namedExactly = true;
    facts.wrongType = facts.directory != directory;
    const Decision decision = DecideRemoval(facts);
    if (decision.verdict == Verdict::Remove) {
        Remove(target);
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
    for (const auto& [dir, listed] : dirs) {
        if (!listed.complete) incomplete.push_back(dir);
    }
    for (const auto& [dir, listed] : dirs) {
        bool under = !recurse && dir != SourceRoot;
        for (const std::string& partial : incomplete) under = under || dir.starts_with(partial);
        const std::string destDir = MapToDestination(dir, SourceRoot, DestRoot);
        if (under || Cleared(destDir)) continue;
        std::vector<DestinationEntry> entries;
        const int code = ExamineDestination(destDir, listed.names, std::string(), entries);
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
            if (!keepGoing_) return;
            continue;
        }
        for (DestinationEntry& entry : entries) {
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
