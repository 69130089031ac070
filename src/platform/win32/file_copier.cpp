// The file copier on Win32: one file at a time through the system's copy,
// a taken name replaced only by a whole new file, and the update check.
#include <windows.h>

#include <string>

#include "platform/file_time.h"
#include "platform/os.h"
#include "platform/win32/file_copier_state.h"
#include "platform/win32/handles.h"
#include "platform/win32/held_destination.h"
#include "platform/win32/new_names.h"
#include "platform/win32/whole_copy.h"

namespace platform::os {

namespace {

// The system's code for a copy into a directory that is not there: what
// the copy itself would say, which looks at the source first.
DWORD MissingDirectoryCode(const std::string& source) {
    const HANDLE handle = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(handle);
    return ERROR_PATH_NOT_FOUND;
}

// Failures that stop a copy after it has started writing the new file.
bool FailedWhileWriting(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_WRITE_FAULT ||
           error == ERROR_READ_FAULT;
}

bool NameTaken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

}  // namespace

// The name is taken: the new file is made under a temporary name beside it
// and then put in its place, so that the file standing there is never
// written into (it may be a hard link or a link to a file elsewhere) and
// stays as it was when the copy fails.
bool FileCopier::State::Replace(const std::string& source, const std::string& target) {
    const std::string longName = LongNameOf(target);
    const bool hasLongName = !longName.empty();
    const std::uint64_t longKey = hasLongName ? held::WrittenKeyOfLongName(longName) : 0;
    if (hasLongName && written.Contains(longKey)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    // What stands there may be replaced by a copy only where the system
    // would let a copy write it (not read-only, not held open, the user's
    // rights); opening it for writing asks exactly that and changes nothing.
    // A link that leads nowhere is simply replaced.
    const HANDLE existing =
        CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        // The source itself (the destination is the source, or leads there):
        // a copy would take the original's place. Refused as the system
        // refuses a file copied onto itself.
        const bool itself = IsFileAt(existing, source);
        CloseHandle(existing);
        if (itself) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
    } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return false;
    }
    const std::string prefix =
        ExtractFilePath(target, Rules()) + ".zarncopy-" + std::to_string(GetCurrentProcessId()) + "-";
    std::string temporary;
    DWORD error = ERROR_FILE_EXISTS;
    // A name left by an earlier run is passed over.
    for (int attempt = 0; attempt < 100 && NameTaken(error); ++attempt) {
        temporary = prefix + std::to_string(++temporaries);
        if (CopyWhole(source, temporary)) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        if (!NameTaken(error)) RemoveOwnCopy(temporary);
        SetLastError(error);
        return false;
    }
    if (!MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        RemoveOwnCopy(temporary);
        return false;
    }
    written.Insert(held::WrittenKey(target));
    if (hasLongName) written.Insert(longKey);
    return true;
}

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() = default;

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    state_->sources.Outdate();
    state_->targets.Outdate();
    const std::uint64_t key = held::WrittenKey(target);
    if (state_->written.Contains(key)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    // Written only while its directory is held, from the root down.
    const int refusal = held::Enter(ExtractFilePath(target, Rules()));
    if (refusal != 0) {
        SetLastError(refusal == held::kMissing ? MissingDirectoryCode(source) : static_cast<DWORD>(refusal));
        return false;
    }
    // Refused as the system refuses a file copied onto itself.
    if (held::RootIsSource()) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    if (!NameKept(target)) return false;
    // A new name costs one call; only a taken name goes the longer way.
    if (CopyWhole(source, target)) {
        state_->written.Insert(key);
        return true;
    }
    const DWORD error = GetLastError();
    if (NameTaken(error) && !failIfExists) return state_->Replace(source, target);
    // Some systems leave the half-written file behind; it must not pass for a copy.
    if (FailedWhileWriting(error)) DeleteFileA(target.c_str());
    SetLastError(error);
    return false;
}

namespace {

// Whether standing may hold what a copy of from gives, time aside: both
// plain files (no directory, no link) of one size.
bool Alike(const ListedDirectory::Entry* from, const ListedDirectory::Entry* standing) {
    constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return from != nullptr && standing != nullptr && (from->attributes & kNotPlain) == 0 &&
           (standing->attributes & kNotPlain) == 0 && from->size == standing->size;
}

}  // namespace

// Both sides from their directories' listings; the destination's directory
// is held and checked first, as for a copy, and a file this run wrote or a
// destination that is the source is left to the copy to refuse. A file that
// listings older than the run's last copy find current is asked about again
// by itself (the directory is not listed again for each file, which would
// cost a run copying a large directory anew the square of its size).
bool FileCopier::UpToDate(const std::string& source, const std::string& target) {
    const std::uint64_t key = held::WrittenKey(target);
    if (state_->written.Contains(key)) return false;
    if (held::Enter(ExtractFilePath(target, Rules())) != 0 || held::RootIsSource()) return false;
    const ListedDirectory::Entry* standing = state_->targets.Find(target);
    const ListedDirectory::Entry* from = standing != nullptr ? state_->sources.Find(source) : nullptr;
    if (!Alike(from, standing)) return false;
    ListedDirectory::Entry sourceNow{};
    ListedDirectory::Entry targetNow{};
    if (!state_->sources.Fresh() || !state_->targets.Fresh()) {
        if (!ListedDirectory::Describe(target, targetNow) || !ListedDirectory::Describe(source, sourceNow)) {
            return false;
        }
        from = &sourceNow;
        standing = &targetNow;
        if (!Alike(from, standing)) return false;
    }
    // The same time is the same at any resolution: the file systems' steps
    // (a few calls each) are asked only for times that differ.
    if (from->time != standing->time && !SameTime(FromWindowsTicks(from->time), FromWindowsTicks(standing->time),
                                                  state_->sources.Step(), state_->targets.Step())) {
        return false;
    }
    // The run answers for it now, as for a file it wrote: no later entry
    // (another spelling of its name) may replace it.
    state_->written.Insert(key);
    return true;
}

// Copies stay one after another here: the system's copy is one call, and
// under an emulator a single server does the work anyway.
void FileCopier::Plan(std::size_t, PairFn) {}

void FileCopier::Reached(std::size_t) {}

void FileCopier::EndPlan(const FailedFn&) {}

// Nothing a copy keeps here is reported apart from its file.
bool FileCopier::TakeRunFailure(std::string&) { return false; }

}  // namespace platform::os