// Workers that do whole entries ahead of the copy pass.
//
// The rule that keeps the output and the destination exactly those of one worker: a worker only
// ever creates a copy under a name that is free (or links a finished one there), and leaves
// everything else to the pass (a name that is taken, a link, anything but a regular file, any
// failure). The pass takes the results in list order and does the rest in its turn, as it would
// alone. When it ends early (a failure without the continue switch, an output failure, a signal) or
// meets a surprise (a taken name that a worker linked for a later entry, no room or descriptors
// left), it stops the workers and undoes what they did past its own position: every name they made
// for an entry it has not taken goes, and so do the directories they made that no entry up to its
// position needed (the copier takes those back, deepest first). A killed run can leave whole files
// past that position, and the file each worker had in hand under its name, without permission bits.
//
// Who touches which field, under which lock or ordering: the tables in copy_ahead.h.
//
// A stop signal ends the run at the files in hand: workers claim no more,
// pass over the rest of their stretch, and give up a file past the pass.
#include "platform/posix/copy_ahead.h"

#include <algorithm>
#include <chrono>

#include "platform/os.h"
#include "platform/posix/copy_bytes.h"
#include "platform/posix/destination.h"
#include "platform/posix/fault_stack.h"
#include "platform/posix/identity.h"

namespace platform::posix {

namespace {

// A stretch ends at a change of destination directory once it holds this
// many entries (small directories go together), and never grows past
// kStretch.
constexpr std::size_t kStretchAtLeast = 16;
// The pass that has to wait waits for this many entries at once, so that it
// does not sleep and wake for every small file.
constexpr std::size_t kWaitForMany = 32;
// How often the pass, waiting for a worker's create, looks for a stop
// signal: a handler cannot wake it.
constexpr auto kStopLookEvery = std::chrono::milliseconds(20);

std::string_view DirectoryPart(const std::string& path) {
    return std::string_view(path).substr(0, path.rfind('/') + 1);
}

}  // namespace

// Announced while a worker creates a file under its name; an identity whose
// key happens to be this is announced one less.
constexpr std::uint64_t kCreating = ~std::uint64_t{0};

std::uint64_t AnnouncedAs(const struct stat& made) {
    const std::uint64_t identity = IdentityOf(made);
    return identity == kCreating ? identity - 1 : identity;
}

void CopyAhead::SetAnnounced(std::uint64_t& announced, std::uint64_t value) {
    bool createEnded = false;
    {
        const MutexLock lock(linkMutex_);
        // The one step that may throw (no memory) comes first: nothing changed then.
        if (value != 0 && value != kCreating) announced_.insert(value);
        if (announced == kCreating) {
            --creating_;
            createEnded = true;
        } else if (announced != 0) {
            const auto found = announced_.find(announced);
            if (found != announced_.end()) announced_.erase(found);
        }
        if (value == kCreating) ++creating_;
        if (announced == 0 && value != 0) ++announcing_;
        if (announced != 0 && value == 0) --announcing_;
        announced = value;
    }
    if (createEnded) created_.notify_all();
}

void CopyAhead::Linking::Creating() const { ahead_.SetAnnounced(announced_, kCreating); }

void CopyAhead::Linking::Announce(const struct stat& made) const { ahead_.SetAnnounced(announced_, AnnouncedAs(made)); }

void CopyAhead::Linking::Withdraw() const { ahead_.SetAnnounced(announced_, 0); }

CopyAhead::CopyAhead(std::size_t count, PairFn pairAt, EntryFn doEntry, unsigned workers, std::size_t first,
                     std::size_t window, std::size_t heldFiles, UnlinkFn unlink)
    : count_(count),
      pairAt_(std::move(pairAt)),
      doEntry_(std::move(doEntry)),
      unlink_(unlink ? std::move(unlink) : UnlinkFn(UnlinkLinkedAhead)),
      window_(std::max(window, kStretch)),
      heldLimit_(heldFiles),
      sharers_(std::size_t{workers} + 1),
      slots_(new Slot[window_]),
      nextClaim_(first),
      nextTake_(first),
      passAt_(first == 0 ? 0 : first - 1) {
    // A thread the system will not start (memory, or the user's process
    // limit) leaves the work to those that started, or to the pass.
    try {
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (...) {
    }
}

CopyAhead::~CopyAhead() { Stop(); }

void CopyAhead::Stop() {
    {
        const MutexLock lock(mutex_);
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
    if (os::StopSignal() != 0) return false;
    const std::size_t claim = nextClaim_.load();
    const std::size_t end = nextTake_.load() + window_;
    if (claim >= count_ || claim >= end) return false;
    return end - claim >= kStretchAtLeast || end >= count_;
}

// Takes up a stretch from nextClaim_, under the lock; returns its end.
std::size_t CopyAhead::Claim() {
    const std::size_t first = nextClaim_.load();
    const std::size_t limit = std::min(count_, nextTake_.load() + window_);
    // Near the end of the list what is left is shared out among the workers
    // and the pass, so that its last files (a few large ones, say) are
    // copied side by side, not one after another by the worker that took
    // them all while the others wait.
    const std::size_t most = std::clamp<std::size_t>((count_ - first + sharers_ - 1) / sharers_, 1, kStretch);
    std::size_t end = first;
    std::string_view directory;
    std::string source;
    std::string target;
    while (end < limit && end - first < most) {
        bool listed = false;
        try {
            listed = pairAt_(end, source, target);
        } catch (...) {
            break;  // no memory for the pair: left to the pass
        }
        // One directory's files, or a run of small directories.
        if (end - first >= kStretchAtLeast && listed && DirectoryPart(target) != directory) break;
        Slot& slot = SlotOf(end);
        slot.source.swap(source);
        slot.target.swap(target);
        if (!listed) slot.source.clear();  // an entry the scan refused: the pass's
        if (listed) directory = DirectoryPart(slot.target);
        slot.stage.store(kWorking);
        ++end;
    }
    for (std::size_t index = first; index < end; ++index) SlotOf(index).stretchEnd = end;
    nextClaim_.store(end);
    return end;
}

void CopyAhead::Work() {
    const FaultStack faultStack;
    // A worker without the memory for its tools does nothing; the others,
    // or the pass, do its share. Nothing it claims can throw after that.
    try {
        AheadTools tools;
        WorkOn(tools);
    } catch (...) {
    }
}

void CopyAhead::WorkOn(AheadTools& tools) {
    MutexLock lock(mutex_);
    while (true) {
        if (!stopping_ && !CanClaim()) {
            ++idleWorkers_;
            workToDo_.wait(lock, [&] { return stopping_ || CanClaim(); });
            --idleWorkers_;
        }
        if (stopping_) return;
        const std::size_t first = nextClaim_.load();
        const std::size_t end = Claim();
        // No memory even for the first pair: this worker stops rather than
        // spin; the others, or the pass, do its share.
        if (end == first) return;
        lock.unlock();
        for (std::size_t index = first; index < end; ++index) {
            Slot& slot = SlotOf(index);
            if (!stopping_ && os::StopSignal() == 0 && !slot.source.empty() && index >= nextTake_.load()) {
                // Whatever fails in an entry (of the program's failures, the
                // library's or any other) leaves that entry to the pass.
                try {
                    const GiveUpWhen giveUp([this, index] { return GivesUp(index); });
                    doEntry_(index, slot.source, slot.target, tools, Linking(*this, slot.announced), slot.result);
                } catch (...) {
                    slot.result = AheadResult();
                    SetAnnounced(slot.announced, 0);  // what it created went as it unwound
                }
                // The pass holds only so many copies without a name.
                if (slot.result.kind == AheadResult::Kind::Prepared && held_.fetch_add(1) >= heldLimit_) {
                    --held_;
                    slot.result = AheadResult();
                }
            }
            slot.stage.store(kDone);
            if (passWaitsFor_.load() == index) {
                // Taken and dropped, so that the pass is either not yet
                // waiting (and sees Done) or is woken.
                { const MutexLock guard(mutex_); }
                slotDone_.notify_one();
            }
        }
        lock.lock();
    }
}

// Waits until a worker has done entry until, and so the entries before it in
// its stretch, which it does in order.
void CopyAhead::WaitFor(std::size_t until) {
    MutexLock lock(mutex_);
    Slot& last = SlotOf(until);
    passWaitsFor_.store(until);
    slotDone_.wait(lock, [&] { return last.stage.load() == kDone; });
    passWaitsFor_.store(kNobody);
}

// Takes the result of the claimed entry index, once it is done, and where
// target is given the entry's target too: a worker may claim the slot as
// soon as it is free.
AheadResult CopyAhead::TakeSlot(std::size_t index, std::string* source, std::string* target) {
    Slot& slot = SlotOf(index);
    if (slot.stage.load() == kFree) {
        // Passed over when the workers were behind: no worker has it.
        nextTake_.store(index + 1);
        return AheadResult();
    }
    if (slot.stage.load() != kDone) {
        const std::size_t until = std::min(index + kWaitForMany, slot.stretchEnd) - 1;
        WaitFor(until);
    }
    AheadResult result = std::move(slot.result);
    slot.result = AheadResult();
    if (source != nullptr) source->swap(slot.source);
    if (target != nullptr) target->swap(slot.target);
    if (result.kind == AheadResult::Kind::Prepared) --held_;
    SetAnnounced(slot.announced, 0);
    slot.stage.store(kFree);
    nextTake_.store(index + 1);
    return result;
}

// Drops the result of an entry the pass passed over (its directory could
// not be made, say): a copy of it must not stay.
void CopyAhead::Drop(std::size_t index) {
    std::string source;
    std::string target;
    const AheadResult dropped = TakeSlot(index, &source, &target);
    if (dropped.kind == AheadResult::Kind::Linked) unlink_(source, target, dropped.made);
}

AheadResult CopyAhead::Take(std::size_t index) {
    if (index < nextTake_.load()) return AheadResult();  // before the workers' first
    if (index >= nextClaim_.load()) {
        MutexLock lock(mutex_);
        const std::size_t claimed = nextClaim_.load();
        if (claimed <= index) {
            // The workers are behind: the pass does this one, and they go on
            // after it.
            nextClaim_.store(index + 1);
            lock.unlock();
            for (std::size_t skipped = nextTake_.load(); skipped < claimed; ++skipped) Drop(skipped);
            nextTake_.store(index + 1);
            if (idleWorkers_.load() > 0) {
                { const MutexLock guard(mutex_); }
                workToDo_.notify_all();
            }
            return AheadResult();
        }
        // A worker claimed it meanwhile: taken as any other below.
    }
    for (std::size_t next = nextTake_.load(); next < index; ++next) Drop(next);
    AheadResult taken = TakeSlot(index);
    if (idleWorkers_.load() > 0 && CanClaim()) {
        { const MutexLock guard(mutex_); }
        workToDo_.notify_one();  // the window moved on
    }
    return taken;
}

bool CopyAhead::LinkedAhead(const struct stat& standing) const {
    if (announcing_.load() == 0) return false;
    const std::uint64_t identity = AnnouncedAs(standing);
    MutexLock lock(linkMutex_);
    // A worker between its create and the creation's status: a moment,
    // unless its file system hangs.
    while (creating_ > 0) {
        if (os::StopSignal() != 0) return true;
        created_.wait_for(lock, kStopLookEvery);
    }
    return announced_.count(identity) != 0;
}

// After a stop signal the pass ends with the entry it is at; after Stop the
// undo takes back every entry it has not taken.
bool CopyAhead::GivesUp(std::size_t index) const {
    return stopping_.load() || (os::StopSignal() != 0 && index > passAt_.load());
}

void CopyAhead::StopAndUndo() {
    Stop();
    for (std::size_t index = nextTake_.load(); index < nextClaim_.load(); ++index) {
        Slot& slot = SlotOf(index);
        if (slot.stage.load() == kDone && slot.result.kind == AheadResult::Kind::Linked) {
            unlink_(slot.source, slot.target, slot.result.made);
        }
        slot.result = AheadResult();  // a copy held without a name vanishes
        SetAnnounced(slot.announced, 0);
        slot.stage.store(kFree);
    }
    held_ = 0;
    nextClaim_.store(nextTake_.load());
}

}  // namespace platform::posix
