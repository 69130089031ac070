// Whether a destination directory is one of the source's, by identity and,
// where the destination folds letter case, by the folded path.
#include "platform/posix/in_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/command_line.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/letter_case.h"
#include "platform/posix/source_directories.h"

namespace platform::posix {

namespace {

// The names of a path below a root with "." and ".." worked out as written
// (below the roots no link is followed, so that is where they lead), each
// followed by the delimiter; false when ".." climbs above the root.
bool Normalized(std::string_view relative, std::string& normal) {
    std::vector<std::string> names;
    if (!NormalNames(relative, names)) return false;
    normal.clear();
    for (const std::string& name : names) normal.append(name).append("/");
    return true;
}

// Where the source root lies inside the destination tree by letter case
// folded, on a destination that folds it: the path below the destination
// root, folded and ending with the delimiter ("" for the root itself), once
// both roots stand. There device and inode numbers need not tell (a FUSE
// file system numbers each spelling apart), so the roots' real paths are
// compared folded.
struct SourceInside {
    std::mutex mutex;
    std::atomic<bool> known{false};
    bool inside = false;
    std::string below;
};

SourceInside& TheSourceInside() {
    static SourceInside inside;
    return inside;
}

bool LearnWhereTheSourceIs(SourceInside& source) {
    const std::lock_guard<std::mutex> lock(source.mutex);
    if (source.known) return true;
    char* sourcePath = realpath(SourceTree().Text().c_str(), nullptr);
    char* destinationPath = realpath(DestinationTree().Text().c_str(), nullptr);
    struct stat from {};
    struct stat to {};
    if (sourcePath != nullptr && destinationPath != nullptr && stat(sourcePath, &from) == 0 &&
        stat(destinationPath, &to) == 0) {
        const std::string folded = FoldedName(std::string(sourcePath) + "/");
        const std::string root = std::string(destinationPath) == "/" ? "/" : std::string(destinationPath) + "/";
        const std::string foldedRoot = FoldedName(root);
        source.inside = false;
        // One file system, and the source at or below the destination root
        // when letter case is folded: only a destination that folds makes
        // that the same place. It is asked without a name written into a
        // root that may be the source itself.
        if (from.st_dev == to.st_dev && folded.compare(0, foldedRoot.size(), foldedRoot) == 0) {
            const FileDescriptor dir(open(destinationPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A dry run writes no name even into an empty root.
            source.inside = !dir.valid() ||
                            (CommandLine().dryRun ? MayFoldWithoutWriting(dir.get()) : MayFoldLetterCase(dir.get()));
            if (source.inside) source.below = folded.substr(foldedRoot.size());
        }
        source.known = true;
    }
    std::free(sourcePath);
    std::free(destinationPath);
    return source.known;  // not yet while a root is missing
}

}  // namespace

void ForgetWhereTheSourceIs() { TheSourceInside().known = false; }

// Whether the destination directory at directory (at or below the
// destination root), whose identity is device and inode, is one of the
// source's: writing there would change the source. Told by identity; and
// where the destination folds letter case, by the folded path too.
bool InSource(std::string_view directory, dev_t device, ino_t inode) {
    if (TheSourceDirectories().Contains(device, inode)) return true;
    SourceInside& source = TheSourceInside();
    if (!source.known && !LearnWhereTheSourceIs(source)) return false;
    if (!source.inside) return false;
    std::string_view relative;
    std::string normal;
    const std::string text = WithDelimiter(std::string(directory));
    if (text != DestinationTree().Text() && !DestinationTree().Below(text, relative)) return false;
    if (!Normalized(relative, normal)) return false;
    return FoldedName(normal).compare(0, source.below.size(), source.below) == 0;
}

// The same for the directory places holds open at directory.
bool InSource(std::string_view directory, Places& places) {
    dev_t device = 0;
    ino_t inode = 0;
    // One whose identity cannot be had is told by its path alone.
    if (!places.Identity(device, inode)) {
        device = 0;
        inode = 0;
    }
    return InSource(directory, device, inode);
}

}  // namespace platform::posix
