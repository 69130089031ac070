// The directories that stood at the destination and whose contents the
// pass changed: a file copied into one, or a directory made in it. Each
// gets its source directory's times again at the end, as a made one does,
// so that the tree ends as the source; its mode stays its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/posix/destination.h"
#include "platform/posix/source_directories.h"

namespace platform::posix {

namespace {

bool SameFile(const struct stat& standing, const MadeDirectories::Made& made) {
    return standing.st_dev == made.device && standing.st_ino == made.inode;
}

// Gives a directory that stood, and that the pass copied into, its
// source's times again, only while its name holds the one copied into; one
// put in its place or gone meanwhile is left as it is. Nothing, or why not.
Error FinishChanged(const Destination::Changed& changed) {
    const FileDescriptor target = OpenInTree(DestinationTree(), changed.target, O_RDONLY | O_DIRECTORY);
    struct stat standing {};
    if (!target.valid() || fstat(target.get(), &standing) != 0) return {};
    if (standing.st_dev != changed.device || standing.st_ino != changed.inode) return {};
    const FileDescriptor from = OpenInTree(SourceTree(), changed.source, O_PATH | O_DIRECTORY);
    struct stat source {};
    if (!from.valid() || fstat(from.get(), &source) != 0) return {};
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    // Another user's directory, or one that cannot hold times, keeps its own.
    return Error::Unless(futimens(target.get(), times) == 0 || CannotHold(errno) || errno == EACCES);
}

// The directory above one the run made, where that one stood and still
// holds the very directory made: its contents changed too. False for none.
bool StoodAbove(const MadeDirectories::Made& made, const MadeDirectories& all, Destination::Changed& above) {
    const std::string& root = DestinationTree().Text();
    if (made.target.size() <= root.size()) return false;
    above.target = DirectoryAbove(made.target);
    const FileDescriptor parent = OpenInTree(DestinationTree(), above.target, O_RDONLY | O_DIRECTORY);
    const std::string name = made.target.substr(above.target.size(), made.target.size() - above.target.size() - 1);
    struct stat child {};
    struct stat standing {};
    if (!parent.valid() || fstatat(parent.get(), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(child, made) || fstat(parent.get(), &standing) != 0) {
        return false;
    }
    above.source = all.SourceOf(above.target);
    above.device = standing.st_dev;
    above.inode = standing.st_ino;
    return !above.source.empty();
}

}  // namespace

void Destination::NoteCopied(const std::string& source, const std::string& target) {
    const std::string directory = ExtractFilePath(target, os::Rules());
    // Files arrive directory by directory; one met again after its
    // subdirectories is noted again, and finished once.
    if (!changed.empty() && changed.back().target == directory) return;
    std::string name;
    struct stat standing {};
    const int dir = places.DirectoryOf(target, name);
    if (dir < 0 || fstat(dir, &standing) != 0) return;
    changed.push_back(Changed{directory, ExtractFilePath(source, os::Rules()), standing.st_dev, standing.st_ino});
}

void Destination::NoteRemoved(const std::string& target) {
    // The source directory is the one at the same place below its root: the
    // removals come only where the source listed that directory.
    std::string_view below;
    const std::string directory = ExtractFilePath(target, os::Rules());
    const std::string& root = DestinationTree().Text();
    if (directory != root && !DestinationTree().Below(directory, below)) return;
    NoteCopied(SourceTree().Text() + std::string(below) + target.substr(directory.size()), target);
}

void Destination::FinishStood(const std::vector<MadeDirectories::Made>& all) {
    std::set<std::string> finished;
    for (const MadeDirectories::Made& entry : all) finished.insert(entry.target);
    for (const MadeDirectories::Made& entry : all) {
        Changed above;
        if (finished.count(DirectoryAbove(entry.target)) != 0) continue;
        const MutexLock lock(mutex);
        if (StoodAbove(entry, made, above)) changed.push_back(std::move(above));
    }
    for (const Changed& entry : std::exchange(changed, {})) {
        if (!finished.insert(entry.target).second) continue;  // finished already
        if (const Error error = FinishChanged(entry)) failures.push_back(Failure{entry.source, entry.target, error});
    }
}

}  // namespace platform::posix
