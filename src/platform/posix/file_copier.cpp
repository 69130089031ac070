// The file copier on POSIX: the pass's record of what it wrote, its
// entries in turn, and the workers it starts and ends. Below the two roots
// every path is resolved from the roots' descriptors without following a
// link (beneath.h): nothing is ever written through a link in the
// destination, and the source is read only where it lies. Every step
// returns the Error it met; the copier sets errno once, for the report.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/posix/copy_entry_ahead.h"
#include "platform/posix/file_copier_state.h"
#include "platform/posix/in_source.h"
#include "platform/posix/letter_case.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/progress.h"

namespace platform::os {

using posix::DestinationTree;
using posix::InSource;
using posix::OutOfRoom;
using posix::TheDestination;

// The key of target, whose directory dir the copier holds open, where its
// file system folds letter case: the whole path folded, as the numbers of
// such a file system may differ by the spelling of any of its directories.
// False where names are what they say.
bool FileCopier::State::FoldedKey(int dir, const std::string& target, std::uint64_t& key) {
    dev_t device = 0;
    ino_t inode = 0;
    if (!targets.Identity(device, inode)) return false;
    if (!foldsKnown || device != foldsDevice || inode != foldsInode) {
        // A dry run writes no probe.
        folds = posix::CommandLine().dryRun ? posix::MayFoldWithoutWriting(dir) : posix::FoldsLetterCase(dir);
        foldsKnown = true;
        foldsDevice = device;
        foldsInode = inode;
    }
    if (!folds) return false;
    key = posix::KeyOfFoldedName(target);
    return true;
}

void FileCopier::State::Remember(const struct stat& made, int dir, const std::string& target) {
    writtenAt.Insert(IdentityOf(made), reached);
    NoteForSync(made.st_dev, dir, target);
    std::uint64_t key = 0;
    if (dir >= 0 && FoldedKey(dir, target, key)) written.Insert(key);
}

// Whether standing is a file this run wrote or found up to date: its
// identity is recorded, and the target it was recorded for still holds it.
// Where that cannot be told, it counts as the run's.
bool FileCopier::State::Written(const struct stat& standing) {
    std::size_t entry = 0;
    if (!writtenAt.Find(IdentityOf(standing), entry)) return false;
    std::string source;
    std::string target;
    if (!pairAt || !pairAt(entry, source, target)) return true;
    std::string name;
    const int dir = recorded.DirectoryOf(target, name);
    struct stat there {};
    if (dir < 0 || fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
    return there.st_dev == standing.st_dev && there.st_ino == standing.st_ino;
}

Error FileCopier::State::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    TheDestination().Touch(source, target, reached);
    // The workers start after the first entry, which makes the destination.
    if (!aheadStarted && planned > reached + 1) StartAhead();
    if (ahead && !failIfExists) {
        AheadResult result = taken ? std::move(*taken) : ahead->Take(reached);
        taken.reset();
        if (result.kind != AheadResult::Kind::Left && result.kind != AheadResult::Kind::UpToDate) {
            const Error error = TakeAhead(result, target);
            if (!error) return {};
            if (error.IsSurprise()) EndAhead();
        }
    }
    Error error = CopyInTurn(source, target, failIfExists);
    if (ahead && (error.IsSurprise() || OutOfRoom(error))) {
        // What the workers did ahead holds the name, the space or the
        // descriptors this entry needs: it goes, and the pass goes on alone.
        EndAhead();
        error = CopyInTurn(source, target, failIfExists);
    }
    return error;
}

// One fstatat each side. A listing here gives names and types only, so it
// would come on top of the fstatat rather than replace it: on 20,000 small
// files in directories of 10 to 30, fstatat alone took 120 ms, a listing of
// each directory and then fstatat 170 ms.
bool FileCopier::State::UpToDate(const std::string& source, const std::string& target) {
    // The workers check ahead as they copy ahead, once the destination stands.
    if (!aheadStarted && planned > reached + 1 && DestinationTree().Descriptor() >= 0) StartAhead();
    struct stat status {};
    struct stat standing {};
    std::string targetName;
    // The target's directory, opened only where the pass must ask there
    // itself: a worker's finding comes with the in-source test done.
    int targetDir = -1;
    const auto openTargetDirectory = [&] {
        targetDir = targets.DirectoryOf(target, targetName);
        return targetDir >= 0;
    };
    bool checkedAhead = false;
    taken.reset();
    if (ahead) {
        // Taken once: whatever is left of it is Copy's.
        taken = ahead->Take(reached);
        if (taken->kind == AheadResult::Kind::UpToDate) {
            status = taken->status;
            standing = taken->made;
            checkedAhead = true;
            taken.emplace();
        } else if (taken->kind != AheadResult::Kind::Left) {
            return false;  // a copy made ahead
        }
    }
    if (!checkedAhead) {
        // A special file by the type listed, anything else as a regular file.
        const bool special = posix::ListedAsSpecial(source);
        if (!openTargetDirectory() || fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!special && !S_ISREG(standing.st_mode))) {
            return false;
        }
        std::string sourceName;
        const int sourceDir = sources.DirectoryOf(source, sourceName);
        if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(special ? SameSpecial(source, status, standing)
                      : sameSizeAndTime(status, sourceDir, standing, targetDir)) ||
            InSource(std::string_view(target).substr(0, target.size() - targetName.size()), targets)) {
            return false;
        }
    }
    // What a copy in turn would refuse or find surprising is left to it:
    // the source itself, a file this run wrote or found up to date (also
    // under another spelling where letter case folds), one a worker linked
    // ahead, the source inside the destination (above). The file system is
    // asked whether it folds only for a name the run has had in other
    // letter case.
    std::uint64_t key = 0;
    const std::uint64_t folded = posix::KeyOfFoldedName(target);
    if ((standing.st_dev == status.st_dev && standing.st_ino == status.st_ino) || Written(standing) ||
        (written.Contains(folded) &&
         (!(targetDir >= 0 || openTargetDirectory()) || FoldedKey(targetDir, target, key))) ||
        (ahead && ahead->LinkedAhead(standing))) {
        return false;
    }
    // The run answers for it now, as for a file it wrote: no later entry
    // may replace it. Its folded name counts only where the file system folds.
    writtenAt.Insert(IdentityOf(standing), reached);
    written.Insert(folded);
    return true;
}

void FileCopier::State::StartAhead() {
    aheadStarted = true;
    if (jobs < 2) return;
    // Each worker holds about four descriptors; the pass keeps its own and
    // room for the process, and copies held for it without a name take the
    // rest, up to a few dozen.
    unsigned workers = jobs;
    std::size_t held = 64;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const rlim_t room = limit.rlim_cur > 32 ? limit.rlim_cur - 32 : 0;
        workers = static_cast<unsigned>(std::min<rlim_t>(workers, room / 4));
        const rlim_t left = room - rlim_t{workers} * 4;
        held = static_cast<std::size_t>(std::min<rlim_t>(held, left / 2));
    }
    if (workers < 2) return;
    ahead = std::make_unique<CopyAhead>(
        planned, pairAt,
        [this](std::size_t entry, const std::string& source, const std::string& target, AheadTools& tools,
               const CopyAhead::Linking& linking, AheadResult& result) {
            CopyEntryAhead(creator, namer, firstCopies, entry, source, target, tools, linking, result);
        },
        workers, reached + 1, (workers + 2) * CopyAhead::kStretch, held);
    if (!ahead->HasWorkers()) ahead.reset();
}

// Stops the workers and undoes what they did past the pass: the names they
// linked, and the directories no entry up to the pass's position needed.
void FileCopier::State::EndAhead() {
    if (!ahead) return;
    ahead->StopAndUndo();
    ahead.reset();
    TheDestination().TakeBack(reached);
}

FileCopier::FileCopier() : state_(std::make_unique<State>()) {}

FileCopier::~FileCopier() {
    // A plan that was never ended leaves no way back to this copier.
    TheDestination().endWorkers = nullptr;
}

bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    const posix::Error error = state_->Copy(source, target, failIfExists);
    // Its directory gets its source's times again at the end.
    if (!error) TheDestination().NoteCopied(source, target);
    errno = error.code();
    return !error;
}

bool FileCopier::UpToDate(const std::string& source, const std::string& target) {
    return state_->UpToDate(source, target);
}

void FileCopier::Plan(std::size_t count, PairFn pairAt) {
    posix::progress::Begin(count, pairAt);
    state_->planned = count;
    state_->pairAt = std::move(pairAt);
    state_->reached = 0;
    TheDestination().endWorkers = [state = state_.get()] {
        if (!state->ahead) return false;
        state->EndAhead();
        return true;
    };
    if (state_->creator.archive) {
        TheDestination().keep = [state = state_.get()](int target, int from, const struct stat& source,
                                                       const std::string& text) {
            return state->KeepDirectory(target, from, source, text);
        };
    }
}

void FileCopier::Reached(std::size_t index) {
    state_->reached = index;
    if (state_->ahead) state_->ahead->Reached(index);
    TheDestination().passEntry = index;
    posix::progress::Reached(index);
}

void FileCopier::EndPlan(const FailedFn& failed) {
    posix::progress::End();
    state_->EndAhead();
    state_->planned = 0;
    state_->pairAt = nullptr;
    TheDestination().endWorkers = nullptr;
    TheDestination().Finish();
    TheDestination().keep = nullptr;
    for (const posix::Destination::Failure& failure : std::exchange(TheDestination().failures, {})) {
        if (failed) failed(failure.source, failure.target, failure.error.code());
    }
    state_->SyncAll();
}

bool FileCopier::TakeRunFailure(std::string& text) {
    if (state_->runFailures.empty()) return false;
    text = std::move(state_->runFailures.front());
    state_->runFailures.pop_front();
    return true;
}

}  // namespace platform::os
