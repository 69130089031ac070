// Bookkeeping of the directories a run made.
#include "platform/posix/made_directories.h"

#include <algorithm>

namespace platform::posix {

namespace {

// The directory above directory (both end with the delimiter), or empty
// above a top-level one: the ledger records nothing above that.
std::string ParentOrNone(const std::string& directory) {
    const std::size_t slash = directory.rfind('/', directory.size() - 2);
    return slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::size_t Depth(const std::string& directory) {
    return static_cast<std::size_t>(std::count(directory.begin(), directory.end(), '/'));
}

// Deepest first; among equals, the later first, as recorded.
bool DeeperOrLater(std::size_t a, std::size_t b, std::size_t depthA, std::size_t depthB) {
    return depthA != depthB ? depthA > depthB : a > b;
}

}  // namespace

void MadeDirectories::SetRoots(std::string sourceRoot, std::string destRoot) {
    sourceRoot_ = std::move(sourceRoot);
    destRoot_ = std::move(destRoot);
}

void MadeDirectories::Add(const std::string& target, std::size_t entry, bool ahead, dev_t device, ino_t inode) {
    if (index_.emplace(target, made_.size()).second) {
        made_.push_back(Made{target, std::string(), entry, ahead, device, inode});
    }
}

void MadeDirectories::Touch(const std::string& source, const std::string& target, std::size_t entry) {
    if (made_.empty()) return;
    std::string to = DirectoryOf(target);
    std::string from = DirectoryOf(source);
    // A directory's parent was needed at least as early as it, so the walk
    // ends at the first level already told.
    while (!to.empty()) {
        const auto found = index_.find(to);
        if (found == index_.end()) return;
        Made& made = made_[found->second];
        const bool told = !made.source.empty() && made.firstEntry <= entry;
        if (made.source.empty() && !from.empty()) made.source = from;
        if (entry < made.firstEntry) made.firstEntry = entry;
        if (told || to.size() <= destRoot_.size()) return;
        to = ParentOrNone(to);
        // The source runs out at its root: levels above stand for nothing.
        from = from.size() > sourceRoot_.size() ? ParentOrNone(from) : std::string();
    }
}

std::string MadeDirectories::SourceOf(const std::string& target) const {
    if (target.size() < destRoot_.size() || target.compare(0, destRoot_.size(), destRoot_) != 0) return std::string();
    return sourceRoot_ + target.substr(destRoot_.size());
}

std::vector<std::size_t> MadeDirectories::DeepestFirst() const {
    std::vector<std::size_t> order;
    std::vector<std::size_t> depth(made_.size());
    for (std::size_t i = 0; i < made_.size(); ++i) {
        if (made_[i].target.empty()) continue;
        order.push_back(i);
        depth[i] = Depth(made_[i].target);
    }
    // Not the order of recording: two workers may record a child before
    // its parent, which must then neither stay empty past a stop nor get
    // its mode before its child's time is set.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return DeeperOrLater(a, b, depth[a], depth[b]); });
    return order;
}

std::vector<std::string> MadeDirectories::AheadOf(std::size_t position) const {
    std::vector<std::string> removable;
    for (const std::size_t i : DeepestFirst()) {
        const Made& made = made_[i];
        if (made.ahead && made.firstEntry > position) removable.push_back(made.target);
    }
    return removable;
}

const MadeDirectories::Made* MadeDirectories::Find(const std::string& target) const {
    const auto found = index_.find(target);
    return found == index_.end() ? nullptr : &made_[found->second];
}

void MadeDirectories::Drop(const std::string& target) {
    const auto found = index_.find(target);
    if (found == index_.end()) return;
    made_[found->second].target.clear();  // a gap, left out from now on
    index_.erase(found);
}

std::vector<MadeDirectories::Made> MadeDirectories::TakeAll() {
    std::vector<Made> all;
    for (const std::size_t i : DeepestFirst()) all.push_back(std::move(made_[i]));
    made_.clear();
    index_.clear();
    return all;
}

}  // namespace platform::posix
