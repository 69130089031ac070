// The mirror's removals on Win32. A destination directory is looked at and
// removed from only while it is held and checked as before a write (the
// held chain, from the destination root down); each entry is opened as
// itself, never through a link, checked to be where it is named, and
// removed through that handle, so that no name is handed to the system a
// second time to be read some other way. A name the copy could not have
// matched, or that the system would read as another, is never removed.
#include <windows.h>

#include <set>

#include "platform/os.h"
#include "platform/win32/destination_entries.h"
#include "platform/win32/file_copier_state.h"
#include "platform/win32/handles.h"
#include "platform/win32/held_destination.h"
#include "platform/win32/source_directories.h"

namespace platform::os {

namespace {

constexpr int kStopped = -1;  // the caller's mayGoOn said no
// The code for an entry that is not reached as itself where it is named.
constexpr DWORD kNotItself = ERROR_CANT_RESOLVE_FILENAME;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kRemoving = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

// An entry opened as itself, with what its handle tells.
struct Opened {
    OwnedHandle handle;
    BY_HANDLE_FILE_INFORMATION information{};
};

// Where an entry named name in dir lies when it is itself: dir's own final
// path and the name, folded as final paths are.
std::string FinalPathIn(const std::string& dirFinal, const std::string& name) {
    return Folded(IncludeTrailingBackslash(dirFinal, Rules()) + name);
}

// Opens dir + name without following a reparse point and checks it: a
// reparse point must answer as one (an emulator that followed it anyway
// would hand over what it leads to), anything else must lie where it is
// named. 0, kNotItself, or the system's code.
int OpenItself(const std::string& dir, const std::string& dirFinal, const std::string& name, DWORD access,
               DWORD listedAttributes, Opened& opened) {
    opened.handle = OwnedHandle(CreateFileA((dir + name).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.handle.Valid()) return static_cast<int>(GetLastError());
    if (GetFileInformationByHandle(opened.handle.Get(), &opened.information) == 0) {
        return static_cast<int>(GetLastError());
    }
    const DWORD attributes = opened.information.dwFileAttributes;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link != ((listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) return kNotItself;
    if (link) return 0;
    const std::string finalPath = FinalPathOf(opened.handle.Get());
    return !dirFinal.empty() && finalPath == FinalPathIn(dirFinal, name) ? 0 : kNotItself;
}

// Whether information describes one of the directories the scan listed.
bool SourceDirectory(const BY_HANDLE_FILE_INFORMATION& information) {
    const std::vector<std::string>* listed = ListedSourceDirectories(IdentityIn(information).index);
    if (listed == nullptr) return false;
    for (const std::string& path : *listed) {
        const OwnedHandle source(OpenForQuery(path));
        BY_HANDLE_FILE_INFORMATION now{};
        // What cannot be asked again is taken to be the source still.
        if (!source.Valid() || GetFileInformationByHandle(source.Get(), &now) == 0) return true;
        if (IdentityIn(now) == IdentityIn(information)) return true;
    }
    return false;
}

// The volume of the directory at dir, 0 where it cannot tell.
std::uint64_t VolumeOf(const std::string& dir) {
    const OwnedHandle handle(OpenForQuery(dir));
    std::uint64_t volume = 0, index = 0;
    return handle.Valid() && IdentityOf(handle.Get(), volume, index) ? volume : 0;
}

// Holds dir (ending with the delimiter) as before a write; 0, or the code
// to report. missing tells a directory that is not there.
int Hold(const std::string& dir, bool& missing) {
    const int code = held::Enter(dir);
    missing = code == held::kMissing;
    return missing ? 0 : code;
}

// Removes the entry opened: its read-only attribute cleared first (and put
// back when the removal fails), gone when the handle closes, which is
// checked. 0 or the system's code.
int RemoveOpened(Opened opened, const std::string& path) {
    const DWORD attributes = opened.information.dwFileAttributes;
    const HANDLE handle = opened.handle.Get();
    const auto setAttributes = [handle](DWORD value) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = value != 0 ? value : FILE_ATTRIBUTE_NORMAL;
        return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
    };
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly && !setAttributes(attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
        return static_cast<int>(GetLastError());
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) == 0) {
        const DWORD error = GetLastError();
        if (readOnly) setAttributes(attributes);
        return static_cast<int>(error);
    }
    opened.handle = OwnedHandle();
    // Asked by name only to learn that nothing answers to it any more.
    const DWORD error = GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    return error == ERROR_SUCCESS ? ERROR_DIR_NOT_EMPTY : static_cast<int>(error);
}

// Checks the tree of the directory dir (ending with the delimiter) whole
// before anything in it goes: every level held and placed as for a write,
// every name one the copy takes, no dot-directory the scan passes over, no
// link the system would follow, no other volume, none of the source's
// directories. 0, or the code with failedAt.
int CheckTree(const std::string& dir, std::uint64_t volume, std::string& failedAt) {
    failedAt = dir;
    bool missing = false;
    if (const int code = Hold(dir, missing); code != 0 || missing) return code;
    const std::string dirFinal = FinalPathOf(dir);
    std::vector<Named> entries;
    if (const int code = ListNamed(dir, std::string(), entries)) return code;
    for (const Named& entry : entries) {
        failedAt = dir + entry.name;
        if (const int code = Refusal(dir, entry)) return code;
        const bool directory = PlainDirectory(entry.attributes);
        Opened opened;
        const int code = OpenItself(dir, dirFinal, entry.name, FILE_READ_ATTRIBUTES, entry.attributes, opened);
        if (code == ERROR_FILE_NOT_FOUND) continue;
        if (code != 0) return code;
        if (!directory) continue;
        if (opened.information.dwVolumeSerialNumber != volume || SourceDirectory(opened.information)) {
            return ERROR_BUSY;
        }
        opened.handle = OwnedHandle();
        if (const int inner = CheckTree(dir + entry.name + "\\", volume, failedAt)) return inner;
    }
    failedAt.clear();
    return 0;
}

// Removes name in dir (ending with the delimiter), and when it is a
// directory first all it holds, entries in name order, each directory's own
// name after what it held. 0, kStopped, or the code with failedAt.
// Each directory is checked again as it is entered, and each entry's name,
// against what may have changed since CheckTree.
int RemoveEntry(const std::string& dir, const Named& entry, std::uint64_t volume, const RemovalSteps& steps,
                std::string& failedAt) {
    const std::string path = dir + entry.name;
    failedAt = path;
    if (PlainDirectory(entry.attributes)) {
        const std::string inner = path + "\\";
        Opened opened;
        const int opening =
            OpenItself(dir, FinalPathOf(dir), entry.name, FILE_READ_ATTRIBUTES, entry.attributes, opened);
        if (opening != 0) return opening;
        if (opened.information.dwVolumeSerialNumber != volume) return ERROR_BUSY;
        opened.handle = OwnedHandle();
        bool missing = false;
        if (const int code = Hold(inner, missing); code != 0 || missing) return code;
        std::vector<Named> entries;
        if (const int code = ListNamed(inner, std::string(), entries)) return code;
        for (const Named& each : entries) {
            failedAt = inner + each.name;
            if (const int code = Refusal(inner, each)) return code;
            if (const int code = RemoveEntry(inner, each, volume, steps, failedAt)) return code;
        }
        failedAt = path;
    }
    // Held down to dir alone, so that the run's own handle on the entry
    // never stands in the way of its removal.
    bool missing = false;
    if (const int code = Hold(dir, missing); code != 0 || missing) return code;
    if (!steps.mayGoOn(path)) return kStopped;
    // A dry run walks and checks as the run would, and stops short of it.
    if (steps.listOnly) {
        steps.removed(path);
        return 0;
    }
    Opened opened;
    int code = OpenItself(dir, FinalPathOf(dir), entry.name, kRemoving, entry.attributes, opened);
    if (code == 0) code = RemoveOpened(std::move(opened), path);
    if (code == ERROR_FILE_NOT_FOUND) return 0;
    if (code == 0) steps.removed(path);
    return code;
}

}  // namespace

int FileCopier::Examine(const std::string& destDir, const std::vector<std::string>& listed, const std::string& only,
                        std::vector<DestinationEntry>& entries) {
    bool missing = false;
    if (const int code = Hold(destDir, missing); code != 0 || missing) return code;
    std::vector<Named> found;
    if (const int code = ListNamed(destDir, only, found)) return code;
    const std::set<std::string> named(listed.begin(), listed.end());
    const std::string dirFinal = FinalPathOf(destDir);
    const std::uint64_t volume = VolumeOf(destDir);
    // Asked only once an entry the source does not name exactly is met.
    bool looked = false;
    std::set<FileIdentity> identities;
    std::set<std::string> folded;
    for (const Named& each : found) {
        RemovalFacts& facts = entries.emplace_back(DestinationEntry{each.name, {}}).facts;
        facts.directory = PlainDirectory(each.attributes);
        if (only.empty() && named.count(each.name) != 0) continue;
        // The scan passes over every directory named with a leading dot here.
        facts.passedOver = (each.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && each.name.front() == '.';
        facts.nameRefused = NameRefusal(destDir, each) != 0;
        if (facts.passedOver || facts.nameRefused) continue;
        if (!looked && only.empty()) {
            looked = true;
            for (const std::string& other : listed) {
                folded.insert(Folded(other));
                const bool entry = std::binary_search(found.begin(), found.end(), Named{other, 0, true});
                const OwnedHandle there(entry ? INVALID_HANDLE_VALUE : OpenForQuery(destDir + other));
                BY_HANDLE_FILE_INFORMATION information{};
                if (there.Valid() && GetFileInformationByHandle(there.Get(), &information) != 0) {
                    identities.insert(IdentityIn(information));
                }
            }
        }
        Opened opened;
        if (OpenItself(destDir, dirFinal, each.name, FILE_READ_ATTRIBUTES, each.attributes, opened) != 0) {
            facts.leadsElsewhere = true;
            continue;
        }
        facts.mountPoint = facts.directory && opened.information.dwVolumeSerialNumber != volume;
        facts.oneOfSource = facts.directory && SourceDirectory(opened.information);
        facts.ledToByIdentity = identities.count(IdentityIn(opened.information)) != 0;
        facts.namedByFold = folded.count(Folded(each.name)) != 0;
        // The run knows what it wrote by folded name: a name the source's
        // fold reaches is left to names and identities to tell apart; one
        // it does not (another's short alias) is what a copy wrote.
        facts.writtenByRun =
            !facts.directory && !facts.namedByFold && state_->written.Contains(held::WrittenKey(destDir + each.name));
    }
    return 0;
}

bool FileCopier::SourceHas(const std::string& source) {
    // Where the source cannot tell, it may have the name: the entry stays.
    return GetFileAttributesA(source.c_str()) != INVALID_FILE_ATTRIBUTES ||
           (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND);
}

int FileCopier::Remove(const std::string& target, const RemovalSteps& steps, std::string& failedAt) {
    failedAt = target;
    const std::string dir = ExtractFilePath(target, Rules());
    const std::string name = target.substr(dir.size());
    bool missing = false;
    if (const int code = Hold(dir, missing); code != 0 || missing) return code;
    std::vector<Named> found;
    if (const int code = ListNamed(dir, name, found)) return code;
    if (found.size() != 1 || found.front().name != name) return found.empty() ? 0 : static_cast<int>(kNotItself);
    const Named& entry = found.front();
    if (const int code = NameRefusal(dir, entry)) return code;
    std::uint64_t volume = 0;
    if (PlainDirectory(entry.attributes)) {
        Opened opened;
        if (const int code = OpenItself(dir, FinalPathOf(dir), name, FILE_READ_ATTRIBUTES, entry.attributes, opened)) {
            return code;
        }
        volume = opened.information.dwVolumeSerialNumber;
        opened.handle = OwnedHandle();
        // The whole tree is checked first, so that one holding a mount, a
        // link or the source is kept whole.
        if (const int code = CheckTree(target + "\\", volume, failedAt)) return code;
    }
    const int code = RemoveEntry(dir, entry, volume, steps, failedAt);
    return code == kStopped ? 0 : code;
}

}  // namespace platform::os
