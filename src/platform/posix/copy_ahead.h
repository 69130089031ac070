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
#include <vector>

#include "platform/posix/beneath.h"
#include "platform/posix/descriptor.h"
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
    // the pass waits it out.
    class Linking {
    public:
        Linking(std::atomic<std::uint64_t>& announced, std::atomic<std::size_t>& announcing)
            : announced_(announced), announcing_(announcing) {}
        void Creating() const;
        void Announce(const struct stat& made) const;
        void Withdraw() const;

    private:
        std::atomic<std::uint64_t>& announced_;
        std::atomic<std::size_t>& announcing_;
    };
    // Does entry index for a worker.
    using EntryFn = std::function<void(std::size_t index, const std::string& source, const std::string& target,
                                       AheadTools& tools, const Linking& linking, AheadResult& result)>;

    // Workers for the entries from first on, of count; at most window
    // entries ahead of the pass and heldFiles copies without a name held for
    // it at a time.
    CopyAhead(std::size_t count, PairFn pairAt, EntryFn doEntry, unsigned workers, std::size_t first,
              std::size_t window, std::size_t heldFiles);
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
    // an entry the pass has not taken yet.
    bool LinkedAhead(const struct stat& standing) const;
    // Stops the workers and takes back every name they linked for an entry
    // the pass has not taken; copies held without a name vanish.
    void StopAndUndo();

private:
    enum Stage : int { kFree, kWorking, kDone };
    // A slot belongs to whoever its stage names: kFree and kDone to the pass,
    // kWorking to the worker that claimed it under mutex_. The plain fields
    // are touched only by that owner; the stage is stored only after them and
    // loaded before them (sequentially consistent), so the next owner sees
    // them whole.
    struct Slot {
        std::atomic<int> stage{kFree};
        // Written by the worker (Linking), read by the pass at any stage
        // (LinkedAhead), cleared by whoever frees the slot.
        std::atomic<std::uint64_t> announced{0};
        std::size_t stretchEnd = 0;  // the end of the stretch it belongs to
        std::string source;          // empty for an entry the scan refused
        std::string target;
        AheadResult result;
    };

    Slot& SlotOf(std::size_t index) { return slots_[index % window_]; }
    void Work();
    void WorkOn(AheadTools& tools);
    bool CanClaim() const;
    std::size_t Claim();
    void WaitFor(std::size_t until);
    AheadResult TakeSlot(std::size_t index, std::string* target = nullptr);
    void Drop(std::size_t index);
    void Unlink(const std::string& target, const struct stat& made);
    void Stop();

    const std::size_t count_;
    const PairFn pairAt_;
    const EntryFn doEntry_;
    const std::size_t window_;
    const std::size_t heldLimit_;
    std::unique_ptr<Slot[]> slots_;
    std::mutex mutex_;
    std::condition_variable workToDo_;  // workers wait: the window moved on
    std::condition_variable slotDone_;  // the pass waits: a slot it needs is done
    std::atomic<std::size_t> nextClaim_;  // the next entry a worker takes up; set under the lock
    std::atomic<std::size_t> nextTake_;   // the next entry the pass may take; set by the pass
    std::atomic<std::size_t> passWaitsFor_{kNobody};
    std::atomic<std::size_t> held_{0};     // copies held without a name
    // At least the number of slots announcing a file: raised before a slot's
    // announcement is set, lowered after it is cleared, so that at zero
    // LinkedAhead need not look (an unchanged update run asks per file).
    std::atomic<std::size_t> announcing_{0};
    std::atomic<unsigned> idleWorkers_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
    static constexpr std::size_t kNobody = ~std::size_t{0};
};

}  // namespace platform::posix
