// Workers that do whole entries of the copy pass ahead of it: each takes a
// stretch of the list (one destination directory's files, or a run of small
// directories), makes the missing directories, copies each file into a new
// file without a name and links it under its final name where that name is
// free. The pass walks the list in order as ever, takes each result in its
// turn and does itself whatever a worker left; it alone reports.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/posix/beneath.h"
#include "platform/posix/descriptor.h"

namespace platform::posix {

// What a worker did with one entry.
struct AheadResult {
    enum class Kind {
        Left,      // nothing: the pass does the entry
        Linked,    // the copy stands under its final name
        Prepared,  // the name was taken: the finished copy waits without a name
    };
    Kind kind = Kind::Left;
    struct stat status {};  // the source's
    struct stat made {};    // the copy's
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
};

class CopyAhead {
public:
    // The most entries a worker takes up at once; a window of a few of these
    // per worker keeps them all busy.
    static constexpr std::size_t kStretch = 256;

    using PairFn = std::function<bool(std::size_t index, std::string& source, std::string& target)>;
    // Does entry index for a worker. Before it links a copy under its final
    // name it calls announce with the copy's status, and withdraw after a
    // link that failed.
    struct Linking {
        CopyAhead* ahead;
        void Announce(const struct stat& made) const;
        void Withdraw(const struct stat& made) const;
    };
    using EntryFn = std::function<void(std::size_t index, const std::string& source, const std::string& target,
                                       AheadTools& tools, const Linking& linking, AheadResult& result)>;

    // Workers for the entries from first on, of count; at most window
    // entries ahead of the pass and heldFiles copies without a name held for
    // it at a time.
    CopyAhead(std::size_t count, PairFn pairAt, EntryFn doEntry, unsigned workers, std::size_t first,
              std::size_t window, std::size_t heldFiles);
    // Stops the workers; what they did stays (see Undo).
    ~CopyAhead();
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;

    bool HasWorkers() const { return !threads_.empty(); }
    // The result for entry index, waiting while a worker has it in hand;
    // Left for an entry no worker took, which the workers then pass over.
    // Indexes only grow; a linked copy of an entry passed over is taken back.
    AheadResult Take(std::size_t index);
    // Whether the file standing is one a worker linked for an entry the
    // pass has not taken yet.
    bool LinkedAhead(const struct stat& standing);
    // Stops the workers and takes back every name they linked for an entry
    // the pass has not taken; copies held without a name vanish.
    void StopAndUndo();

private:
    enum class Stage : int { Free, Working, Done };
    struct Slot {
        std::size_t index = 0;
        Stage stage = Stage::Free;
        std::string source;
        std::string target;
        AheadResult result;
    };

    void Work();
    void WorkOn(AheadTools& tools);
    bool CanClaim() const;
    std::size_t Claim();
    void Unlink(const Slot& slot, Places& targets);
    void Stop();
    static std::uint64_t IdentityOf(const struct stat& status);

    const std::size_t count_;
    const PairFn pairAt_;
    const EntryFn doEntry_;
    const std::size_t heldLimit_;
    std::mutex mutex_;
    std::condition_variable workToDo_;  // workers wait: the window moved on
    std::condition_variable slotDone_;  // the pass waits: a slot it needs is done
    std::vector<Slot> slots_;
    std::size_t nextClaim_;  // the next entry a worker takes up
    std::size_t nextTake_;   // the next entry the pass may take
    std::size_t held_ = 0;   // copies held without a name
    unsigned idleWorkers_ = 0;
    bool passWaits_ = false;
    bool stopping_ = false;
    std::unordered_set<std::uint64_t> linkedAhead_;
    std::vector<std::thread> threads_;
};

}  // namespace platform::posix
