// Workers that do whole entries ahead of the copy pass.
//
// The rule that keeps the output and the destination exactly those of one
// worker: a worker only ever links a finished copy under a name that is
// free, and leaves everything else to the pass (a name that is taken, a
// link, anything but a regular file, any failure). The pass takes the
// results in list order and does the rest in its turn, as it would alone.
// When it ends early (a failure without the continue switch, an output
// failure, a signal) or meets a surprise (a taken name that a worker linked
// for a later entry, no room or descriptors left), it stops the workers and
// undoes what they did past its own position: every name they linked for an
// entry it has not taken goes, and so do the directories they made that no
// entry up to its position needed (the copier takes those back, deepest
// first). A killed run can leave whole files past that position, nothing
// else.
//
// The lock guards the slots and their stages, the claim and take positions,
// the count of copies held without a name, the set of files linked ahead,
// the idle count and the stopping flag. A slot marked Working belongs to
// its worker, which touches its result without the lock; the pass reads it
// only once it is Done.
#include "platform/posix/copy_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "platform/key_set.h"

namespace platform::posix {

namespace {

// How many entries a worker takes at once: a stretch ends at a change of
// destination directory once it holds this many, and never grows past the
// most.
constexpr std::size_t kStretchAtLeast = 16;

std::string_view DirectoryPart(const std::string& path) {
    return std::string_view(path).substr(0, path.rfind('/') + 1);
}

}  // namespace

void CopyAhead::Linking::Announce(const struct stat& made) const {
    const std::lock_guard<std::mutex> lock(ahead->mutex_);
    ahead->linkedAhead_.insert(IdentityOf(made));
}

void CopyAhead::Linking::Withdraw(const struct stat& made) const {
    const std::lock_guard<std::mutex> lock(ahead->mutex_);
    ahead->linkedAhead_.erase(IdentityOf(made));
}

std::uint64_t CopyAhead::IdentityOf(const struct stat& status) {
    return KeyOfPair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

CopyAhead::CopyAhead(std::size_t count, PairFn pairAt, EntryFn doEntry, unsigned workers, std::size_t first,
                     std::size_t window, std::size_t heldFiles)
    : count_(count),
      pairAt_(std::move(pairAt)),
      doEntry_(std::move(doEntry)),
      heldLimit_(heldFiles),
      slots_(window),
      nextClaim_(first),
      nextTake_(first) {
    // A thread the system will not start (memory, or the user's process
    // limit) leaves the work to those that started, or to the pass.
    try {
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
    }
}

CopyAhead::~CopyAhead() { Stop(); }

void CopyAhead::Stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workToDo_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

// Whether a worker may take up a stretch: one worth waking for, unless the
// list ends sooner.
bool CopyAhead::CanClaim() const {
    const std::size_t room = nextTake_ + slots_.size() - nextClaim_;
    return nextClaim_ < count_ && (room >= kStretchAtLeast || nextClaim_ + room >= count_);
}

// Takes up a stretch from nextClaim_ under the lock; returns its end.
std::size_t CopyAhead::Claim() {
    const std::size_t first = nextClaim_;
    std::size_t end = first;
    const std::size_t limit = std::min(count_, nextTake_ + slots_.size());
    std::string_view directory;
    while (end < limit && end - first < kStretch) {
        Slot& slot = slots_[end % slots_.size()];
        slot.source.clear();
        slot.target.clear();
        bool listed = false;
        try {
            listed = pairAt_(end, slot.source, slot.target);
        } catch (const std::exception&) {
            break;  // no memory for the pair: left to the pass
        }
        // One directory's files, or a run of small directories.
        if (end > first && end - first >= kStretchAtLeast && DirectoryPart(slot.target) != directory) break;
        if (listed) directory = DirectoryPart(slot.target);
        slot.index = end;
        slot.stage = Stage::Working;
        slot.result = AheadResult();
        if (!listed) slot.source.clear();  // an entry the scan refused: the pass's
        ++end;
    }
    nextClaim_ = end;
    return end;
}

void CopyAhead::Work() {
    // A worker without the memory for its tools does nothing; the others,
    // or the pass, do its share. Nothing it claims can throw after that.
    try {
        AheadTools tools;
        WorkOn(tools);
    } catch (const std::exception&) {
    }
}

void CopyAhead::WorkOn(AheadTools& tools) {
    const Linking linking{this};
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (!stopping_ && !CanClaim()) {
            ++idleWorkers_;
            workToDo_.wait(lock, [&] { return stopping_ || CanClaim(); });
            --idleWorkers_;
        }
        if (stopping_) return;
        const std::size_t first = nextClaim_;
        const std::size_t end = Claim();
        for (std::size_t index = first; index < end; ++index) {
            Slot& slot = slots_[index % slots_.size()];
            const bool worth = !stopping_ && !slot.source.empty() && index >= nextTake_;
            lock.unlock();
            if (worth) {
                try {
                    doEntry_(index, slot.source, slot.target, tools, linking, slot.result);
                } catch (const std::exception&) {
                    slot.result = AheadResult();
                }
            }
            lock.lock();
            if (slot.result.kind == AheadResult::Kind::Prepared) {
                // The pass holds only so many copies without a name.
                if (held_ < heldLimit_) {
                    ++held_;
                } else {
                    slot.result = AheadResult();
                }
            }
            slot.stage = Stage::Done;
            if (passWaits_) slotDone_.notify_one();
        }
    }
}

AheadResult CopyAhead::Take(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (index >= nextClaim_) {
        // The workers are behind: the pass does this one, and they go on
        // after it. Entries passed over that a worker did are taken back.
        while (nextTake_ < nextClaim_) {
            Slot& slot = slots_[nextTake_ % slots_.size()];
            slotDone_.wait(lock, [&] { return slot.stage == Stage::Done; });
            AheadResult dropped = std::move(slot.result);
            if (dropped.kind == AheadResult::Kind::Prepared) --held_;
            if (dropped.kind == AheadResult::Kind::Linked) {
                linkedAhead_.erase(IdentityOf(dropped.made));
                lock.unlock();
                Places targets(DestinationTree());
                Unlink(slot, targets);
                lock.lock();
            }
            slot.stage = Stage::Free;
            ++nextTake_;
        }
        nextClaim_ = nextTake_ = index + 1;
        if (idleWorkers_ > 0 && CanClaim()) workToDo_.notify_all();
        return AheadResult();
    }
    AheadResult taken;
    while (nextTake_ <= index) {
        Slot& slot = slots_[nextTake_ % slots_.size()];
        if (slot.stage != Stage::Done) {
            passWaits_ = true;
            slotDone_.wait(lock, [&] { return slot.stage == Stage::Done; });
            passWaits_ = false;
        }
        AheadResult result = std::move(slot.result);
        if (result.kind == AheadResult::Kind::Prepared) --held_;
        if (result.kind == AheadResult::Kind::Linked) linkedAhead_.erase(IdentityOf(result.made));
        slot.stage = Stage::Free;
        ++nextTake_;
        if (nextTake_ - 1 == index) {
            taken = std::move(result);
        } else if (result.kind == AheadResult::Kind::Linked) {
            // An entry the pass passed over (its directory could not be
            // made, say): a copy of it must not stay.
            lock.unlock();
            Places targets(DestinationTree());
            Unlink(slot, targets);
            lock.lock();
        }
    }
    if (idleWorkers_ > 0 && CanClaim()) workToDo_.notify_one();  // the window moved on
    return taken;
}

bool CopyAhead::LinkedAhead(const struct stat& standing) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return linkedAhead_.count(IdentityOf(standing)) != 0;
}

// Removes the name a worker linked for slot's entry, if it still names that
// copy.
void CopyAhead::Unlink(const Slot& slot, Places& targets) {
    std::string name;
    const int dir = targets.DirectoryOf(slot.target, name);
    struct stat standing {};
    if (dir >= 0 && fstatat(dir, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
        standing.st_dev == slot.result.made.st_dev && standing.st_ino == slot.result.made.st_ino) {
        unlinkat(dir, name.c_str(), 0);
    }
}

void CopyAhead::StopAndUndo() {
    Stop();
    Places targets(DestinationTree());
    for (std::size_t index = nextTake_; index < nextClaim_; ++index) {
        Slot& slot = slots_[index % slots_.size()];
        if (slot.stage == Stage::Done && slot.result.kind == AheadResult::Kind::Linked) Unlink(slot, targets);
        slot.result = AheadResult();  // a copy held without a name vanishes
        slot.stage = Stage::Free;
    }
    linkedAhead_.clear();
    held_ = 0;
    nextClaim_ = nextTake_;
}

}  // namespace platform::posix
