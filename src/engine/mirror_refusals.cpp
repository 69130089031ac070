// When the mirror refuses to run: before anything is copied or removed,
// each command line that would empty the wrong tree is turned away.
#include <cctype>
#include <string>
#include <vector>

#include "engine/mirror.h"
#include "engine/zarnCopyBase.h"
#include "platform/system.h"

namespace zarnCopyBase {

using namespace platform;

namespace {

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

}  // namespace zarnCopyBase
