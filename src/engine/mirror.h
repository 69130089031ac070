// The mirror: what the source lacks removed from the destination, after the
// refusals that keep a careless command line from emptying the wrong tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarnCopyBase {

// Whether the mirror may run on the roots and the list the scan made; if
// not, says why on standard error. Asked before anything is copied.
bool MirrorMayRun();

// The removals of one run. In a dry run the same decisions and the same
// walks list each removal as one that would be made, and make none.
class Mirror {
public:
    Mirror();
    // Before entry lands at destination: an entry of the other type standing
    // there (a directory where the source has a file, or the reverse) goes.
    void ClearWayFor(const std::string& entry, const std::string& destination);
    // After every copy: each entry of the destination that no listed source
    // entry leads to, in the directories the scan listed completely.
    void RemoveExtraneous();
    std::int32_t Removed() const { return removed_; }
    std::int32_t Errors() const { return errors_; }
    // Whether the removals ended the run: the cap was reached, or a removal
    // failed without the switch C.
    bool Halted() const { return halted_; }

private:
    // Removes destination (no delimiter at its end) and what it holds.
    void Remove(const std::string& destination);
    // An entry of the other type than directory tells standing at destination goes.
    void ClearOne(bool directory, const std::string& destination);

    // Whether destDir lies where a dry run found an entry of the other type
    // to clear: the real run makes it afresh, so it holds nothing to remove.
    bool Cleared(const std::string& destDir) const;

    long long cap_;
    bool keepGoing_;
    bool quiet_;
    bool dryRun_;
    std::vector<std::string> cleared_;  // a dry run's only, each ending with the delimiter
    bool halted_ = false;
    std::int32_t removed_ = 0;
    std::int32_t errors_ = 0;
    // Where the scan lists files alone: the destination directory of the
    // last file whose levels were cleared.
    std::string clearedDir_;
};

}  // namespace zarnCopyBase
