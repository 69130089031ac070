// The directories a run made at the destination: which source directory
// each stands for (it takes that one's mode and times at the end), and the
// first entry of the list that needed it, so that directories made ahead
// of the pass can be taken back where the pass stops before them. Only
// bookkeeping: the callers make, change and remove the directories.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::posix {

class MadeDirectories {
public:
    struct Made {
        std::string target;  // ends with the delimiter
        std::string source;  // the source directory it stands for; empty if none told
        std::size_t firstEntry;
        bool ahead;  // made by a worker ahead of the pass
        // What was made there, so that nothing put in its place since is
        // changed or removed; 0 for one whose identity is not known.
        dev_t device = 0;
        ino_t inode = 0;
    };

    // The roots the directories lie below (each ending with the delimiter).
    void SetRoots(std::string sourceRoot, std::string destRoot);
    // target (ending with the delimiter) was made for entry: the directory
    // device and inode.
    void Add(const std::string& target, std::size_t entry, bool ahead, dev_t device = 0, ino_t inode = 0);
    // Entry copies source to target: the directories made for target's
    // directory and those above it stand for source's, level by level, and
    // entry needed them.
    void Touch(const std::string& source, const std::string& target, std::size_t entry);
    // The source directory that target (at or below the destination root)
    // stands for; empty for a level above the root.
    std::string SourceOf(const std::string& target) const;
    // The directories made ahead that no entry up to position needed,
    // deepest first: what the pass would not have made by then.
    std::vector<std::string> AheadOf(std::size_t position) const;
    // The record of target; null for none.
    const Made* Find(const std::string& target) const;
    // Forgets target, which is gone.
    void Drop(const std::string& target);
    // Every directory, deepest first (a child before its parent, whichever
    // was recorded first: workers record side by side); then none.
    std::vector<Made> TakeAll();
    bool Empty() const { return made_.empty(); }

private:
    // Indexes of the directories still there, deepest first.
    std::vector<std::size_t> DeepestFirst() const;

    std::string sourceRoot_;
    std::string destRoot_;
    std::vector<Made> made_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace platform::posix
