// Workers that do whole entries of the copy pass ahead of it: each takes a
// stretch of the list (one destination directory's files, or a run of small
// directories), makes the missing directories, and copies each file under
// its final name where that name is free: created there, or copied into a
// file without a name and linked. The pass walks the list in order as ever, takes each result in its
// turn and does itself whatever a worker left; it alone reports.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/posix/archive.h"
#include "platform/posix/beneath.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/thread_safety.h"
#include "platform/posix/up_to_date.h"

namespace platform::posix {

// What a worker did with one entry.
struct AheadResult {
    enum class Kind {
        Left,      // nothing: the pass does the entry
        Linked,    // the copy stands under its final name, complete
        Prepared,  // the name was taken: the finished copy waits without a name
        UpToDate,  // with the update switch: the file standing there is the source's size and time
    };
    Kind kind = Kind::Left;
    struct stat status {};  // the source's
    struct stat made {};    // the copy's; for UpToDate the file standing there
    FileDescriptor file;    // Prepared only
    Unkept unkept;          // what the copy could not keep with the archive switch
};

// What a worker has of its own.
struct AheadTools {
    Places sources{SourceTree()};
    Places targets{DestinationTree()};
    std::vector<char> buffer = std::vector<char>(1 << 17);
    // Whether the destination directory last written to folds letter case.
    std::string checkedDirectory;
    bool folds = false;
    SameSizeAndTime sameSizeAndTime;
};

class CopyAhead {
public:
    // The most entries a worker takes up at once; a window of a few of these
    // per worker keeps them all busy.
    static constexpr std::size_t kStretch = 256;

    using PairFn = std::function<bool(std::size_t index, std::string& source, std::string& target)>;
    // Tells the pass, before a worker links a copy under its final name,
    // which file it is, so that the pass can tell it from a file that stood
    // there; withdrawn after a link that failed. A file created under its
    // name has no identity until it stands: Creating covers that moment, and
    // the pass waits it out (or a stop).
    class Linking {
    public:
        Linking(CopyAhead& ahead, std::uint64_t& announced) : ahead_(ahead), announced_(announced) {}
        void Creating() const;
        void Announce(const struct stat& made) const;
        void Withdraw() const;

    private:
        CopyAhead& ahead_;
        std::uint64_t& announced_;  // the slot's
    };
    // Does entry index for a worker.
    using EntryFn = std::function<void(std::size_t index, const std::string& source, const std::string& target,
                                       AheadTools& tools, const Linking& linking, AheadResult& result)>;

    // Takes back the name a worker linked at target (the copy of source) for
    // the copy made; on the pass's thread.
    using UnlinkFn = std::function<void(const std::string& source, const std::string& target, const struct stat& made)>;

    // Workers for the entries from first on, of count; at most window
    // entries ahead of the pass and heldFiles copies without a name held for
    // it at a time. unlink takes a linked copy back (by default, below the
    // destination root, if the name still holds that copy).
    CopyAhead(std::size_t count, PairFn pairAt, EntryFn doEntry, unsigned workers, std::size_t first,
              std::size_t window, std::size_t heldFiles, UnlinkFn unlink = nullptr);
    // Stops the workers; what they did stays (see StopAndUndo).
    ~CopyAhead();
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;

    bool HasWorkers() const { return !threads_.empty(); }
    // The result for entry index, waiting while a worker has it in hand;
    // Left for an entry no worker took, which the workers then pass over.
    // Indexes only grow; a linked copy of an entry passed over is taken back.
    AheadResult Take(std::size_t index);
    // Whether the file standing is one a worker linked, or is linking, for
    // an entry the pass has not taken yet. Waits while a worker is inside a
    // create; a stop ends the wait with true (it cannot tell), so that the
    // caller ends the workers rather than replace what one may hold.
    bool LinkedAhead(const struct stat& standing) const ZARN_EXCLUDES(linkMutex_);
    // The pass has come to entry index: after a stop, a worker gives up a
    // file past it, which the undo would take back anyway.
    void Reached(std::size_t index) { passAt_.store(index); }
    // Stops the workers and takes back every name they linked for an entry
    // the pass has not taken; copies held without a name vanish.
    void StopAndUndo();

private:
    // Who touches what. The pass is the one thread that calls Take,
    // LinkedAhead and StopAndUndo; the workers are the threads started here.
    // Every atomic is sequentially consistent unless it says otherwise.
    //
    // field             written by                     read by                    under / ordering
    // count_ .. slots_  the constructor                all                        set before the threads start
    // threads_          the pass (constructor, Stop)   the pass                   -
    // mutex_            -                              -                          guards the claims and the waits
    // nextClaim_        a worker claiming; the pass    all                        written under mutex_ (the undo:
    //                   when the workers are behind,                              after the workers joined); read
    //                   and in the undo                                           without it (atomic)
    // nextTake_         the pass                       the workers (CanClaim,     atomic
    //                                                  before each entry)
    // passWaitsFor_     the pass, under mutex_         a worker after marking     atomic; the worker takes and drops
    //                                                  a slot Done                mutex_ before it notifies, so that
    //                                                                             no wake-up is lost
    // held_             a worker holding a copy; the   both                       atomic (fetch_add, decrement)
    //                   pass taking one; the undo
    // linkMutex_        -                              -                          guards the announcements
    // announced_        whoever sets or clears a       the pass (LinkedAhead)     under linkMutex_: one identity
    //                   slot's announced (Linking,                                for each slot announcing a file
    //                   the slot's freer)
    // creating_         the same, under linkMutex_     the pass, under it         the slots inside a create
    // announcing_       the same, under linkMutex_     the pass, without it       atomic: announced_'s size plus
    //                                                                             creating_, so that at zero
    //                                                                             LinkedAhead need not lock (an
    //                                                                             update run asks per file)
    // created_          -                              -                          the pass waits on it, linkMutex_
    //                                                                             held; notified after a create
    //                                                                             ends (a stop, which a handler
    //                                                                             cannot notify, is looked at
    //                                                                             every kStopLookEvery)
    // passAt_           the pass (Reached)             the workers, between       atomic
    //                                                  steps of a copy
    // idleWorkers_      a worker, under mutex_         the pass, as a hint to     atomic; the pass takes and drops
    //                                                  notify                     mutex_ before it notifies
    // stopping_         the pass (Stop), under mutex_  the workers, with and      atomic
    //                                                  without mutex_
    // workToDo_         -                              -                          the workers wait on it, mutex_ held
    // slotDone_         -                              -                          the pass waits on it, mutex_ held
    //
    // A slot belongs to whoever its stage names: kFree and kDone to the pass,
    // kWorking to the worker that claimed it under mutex_.
    //
    // slot field        written by                     read by                    ordering
    // stage             kFree->kWorking: the claiming  both                       atomic: stored after the fields
    //                   worker (Claim, under mutex_);                             it hands over, loaded before
    //                   kWorking->kDone: its worker;                              them, so the next owner sees
    //                   ->kFree: the pass (TakeSlot,                              them whole
    //                   the undo)
    // source, target    the claiming worker (Claim)    its worker while kWorking; handed over by stage
    //                                                  the pass once kDone
    // stretchEnd        the claiming worker (Claim),   the pass, once the entry   published by the store of
    //                   after the stages               is below nextClaim_        nextClaim_ that follows it
    // result            its worker while kWorking;     the pass once kDone        handed over by stage
    //                   the pass once kDone
    // announced         its worker (Linking); cleared  the pass while freeing     under linkMutex_; kCreating
    //                   by whoever frees the slot      the slot                   inside a create
    enum Stage : int { kFree, kWorking, kDone };
    struct Slot {
        std::atomic<int> stage{kFree};
        std::uint64_t announced = 0;  // under linkMutex_ (no annotation reaches it here)
        std::size_t stretchEnd = 0;  // the end of the stretch it belongs to
        std::string source;          // empty for an entry the scan refused
        std::string target;
        AheadResult result;
    };

    Slot& SlotOf(std::size_t index) { return slots_[index % window_]; }
    void Work();
    void WorkOn(AheadTools& tools) ZARN_EXCLUDES(mutex_);
    bool CanClaim() const;
    std::size_t Claim() ZARN_REQUIRES(mutex_);
    void WaitFor(std::size_t until) ZARN_EXCLUDES(mutex_);
    AheadResult TakeSlot(std::size_t index, std::string* source = nullptr, std::string* target = nullptr)
        ZARN_EXCLUDES(mutex_);
    void Drop(std::size_t index) ZARN_EXCLUDES(mutex_);
    void Stop() ZARN_EXCLUDES(mutex_);
    // Sets a slot's announcement (0 for none, kCreating inside a create).
    void SetAnnounced(std::uint64_t& announced, std::uint64_t value) ZARN_EXCLUDES(linkMutex_);
    // Whether the worker with entry index in hand may give it up: a stop
    // came and the entry lies past the pass, so the undo would take it back.
    bool GivesUp(std::size_t index) const;

    const std::size_t count_;
    const PairFn pairAt_;
    const EntryFn doEntry_;
    const UnlinkFn unlink_;
    const std::size_t window_;
    const std::size_t heldLimit_;
    const std::size_t sharers_;  // the workers asked for and the pass
    std::unique_ptr<Slot[]> slots_;
    Mutex mutex_;
    std::condition_variable_any workToDo_;  // workers wait: the window moved on
    std::condition_variable_any slotDone_;  // the pass waits: a slot it needs is done
    std::atomic<std::size_t> nextClaim_;    // the next entry a worker takes up
    std::atomic<std::size_t> nextTake_;     // the next entry the pass may take
    std::atomic<std::size_t> passWaitsFor_{kNobody};
    std::atomic<std::size_t> held_{0};  // copies held without a name
    mutable Mutex linkMutex_;
    mutable std::condition_variable_any created_;  // the pass waits: a create it must see through ended
    std::unordered_multiset<std::uint64_t> announced_ ZARN_GUARDED_BY(linkMutex_);
    std::size_t creating_ ZARN_GUARDED_BY(linkMutex_) = 0;
    std::atomic<std::size_t> announcing_{0};  // see the table
    std::atomic<std::size_t> passAt_;
    std::atomic<unsigned> idleWorkers_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
    static constexpr std::size_t kNobody = ~std::size_t{0};
};

}  // namespace platform::posix
