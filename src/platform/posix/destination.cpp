// The destination's directories: made level by level below the root without
// following links, recorded with the source directory each stands for, and
// given that one's mode and times at the end.
#include "platform/posix/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/posix/creation_mask.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/in_source.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/source_directories.h"

namespace platform::posix {

std::string DirectoryAbove(const std::string& directory) {
    return ExtractFilePath(directory.substr(0, directory.size() - 1), os::Rules());
}

FileDescriptor OpenInTree(Root& root, const std::string& directory, int flags) {
    std::string_view relative;
    if (!root.Below(directory, relative)) return FileDescriptor(open(directory.c_str(), flags | O_CLOEXEC));
    const int top = root.Descriptor();
    relative.remove_suffix(1);
    return FileDescriptor(top < 0 ? -1 : posix::OpenBeneath(top, relative, flags));
}

Destination& TheDestination() {
    static Destination destination;
    return destination;
}

namespace {

bool SameFile(const struct stat& standing, const MadeDirectories::Made& made) {
    return standing.st_dev == made.device && standing.st_ino == made.inode;
}

// The source directory a made one stands for, for a report.
std::string SourceFor(const MadeDirectories::Made& made, const MadeDirectories& all) {
    return made.source.empty() ? all.SourceOf(made.target) : made.source;
}

}  // namespace

void Destination::TakeBack(std::size_t position) {
    const MutexLock lock(mutex);
    Places parents(DestinationTree());
    for (const std::string& directory : made.AheadOf(position)) {
        const MadeDirectories::Made& record = *made.Find(directory);
        std::string name;
        const int parent = parents.DirectoryOf(directory.substr(0, directory.size() - 1), name);
        struct stat standing {};
        Error error = Error::Unless(parent >= 0 && fstatat(parent, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0);
        // Gone already, or another in its place: nothing of the run's to take back.
        if (error.Is(ENOENT) || (!error && !SameFile(standing, record))) {
            made.Drop(directory);
            continue;
        }
        if (!error) error = Error::Unless(unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0);
        // One that holds something it did not make stays, as the pass would
        // have made it in its turn.
        if (!error || error.Is(ENOENT)) {
            made.Drop(directory);
        } else if (!error.Is(ENOTEMPTY) && !error.Is(EEXIST)) {
            failures.push_back(Failure{SourceFor(record, made), directory, error});
        }
    }
    places.Forget();
}

mode_t Destination::ModeToMake(const std::string& target) const {
    std::string source;
    {
        const MutexLock lock(mutex);
        source = made.SourceOf(target);
    }
    // A level above the source's stands for nothing: open as the umask allows.
    if (source.empty()) return 0777;
    struct stat status {};
    const FileDescriptor from = OpenInTree(SourceTree(), source, O_PATH | O_DIRECTORY);
    if (!from.valid() || fstat(from.get(), &status) != 0) return 0700;
    const mode_t bits = status.st_mode & 0777;
    // Narrower ones would lock the run out: private until the end.
    return ((bits & ~mask) & 0700) == 0700 ? bits : 0700;
}

namespace {

// Gives the directory made its source's mode, then its times (a time set
// last is never the source's on a directory left half done), only while
// its name holds the very directory made; nothing, or why not.
Error FinishOne(const MadeDirectories::Made& made, mode_t mask, const Destination::KeepFn& keep) {
    const FileDescriptor target = OpenInTree(DestinationTree(), made.target, O_RDONLY | O_DIRECTORY);
    struct stat standing {};
    if (!target.valid() || fstat(target.get(), &standing) != 0) return Error::FromErrno();
    // Another directory put in its place meanwhile is not the run's to change.
    if (!SameFile(standing, made)) return Error::Code(EEXIST);
    struct stat source {};
    const FileDescriptor from =
        made.source.empty() ? FileDescriptor() : OpenInTree(SourceTree(), made.source, O_PATH | O_DIRECTORY);
    // A file system that cannot hold modes or times (FAT) keeps what it can.
    if (!from.valid() || fstat(from.get(), &source) != 0) {
        return Error::Unless(fchmod(target.get(), 0777 & ~mask) == 0 || CannotHold(errno));
    }
    const mode_t mode = keep ? keep(target.get(), from.get(), source, made.target) : source.st_mode & 0777 & ~mask;
    if (fchmod(target.get(), mode) != 0 && !CannotHold(errno)) return Error::FromErrno();
    // Only what is left to do: the directory's own entries are in.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    return Error::Unless(futimens(target.get(), times) == 0 || CannotHold(errno));
}

}  // namespace

void Destination::Finish() {
    std::vector<MadeDirectories::Made> all;
    {
        const MutexLock lock(mutex);
        all = made.TakeAll();
    }
    for (const MadeDirectories::Made& entry : all) {
        if (const Error error = FinishOne(entry, mask, keep)) {
            const MutexLock lock(mutex);
            failures.push_back(Failure{SourceFor(entry, made), entry.target, error});
        }
    }
    FinishStood(all);
}

void UnlinkLinkedAhead(const std::string& source, const std::string& target, const struct stat& made) {
    Places targets(DestinationTree());
    std::string name;
    const int dir = targets.DirectoryOf(target, name);
    struct stat standing {};
    Error error = Error::Unless(dir >= 0 && fstatat(dir, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0);
    // Gone, or another file in its place: nothing of the run's stands there.
    if (error.Is(ENOENT) || (!error && (standing.st_dev != made.st_dev || standing.st_ino != made.st_ino))) return;
    if (!error) error = Error::Unless(unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT);
    if (error) TheDestination().failures.push_back(Destination::Failure{source, target, error});
}

Error WhyNoDirectoryAt(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return Error::FromErrno();
    return Error::Code(S_ISDIR(status.st_mode) ? 0 : ENOTDIR);
}

Error MakeLevel(const std::string& directory, std::size_t entry, bool ahead, Places& places) {
    Destination& destination = TheDestination();
    const mode_t mode = destination.ModeToMake(directory);
    struct stat made {};
    if (directory == DestinationTree().Text()) {
        if (mkdir(directory.c_str(), mode) != 0) {
            return errno == EEXIST ? WhyNoDirectoryAt(directory) : Error::FromErrno();
        }
        // Its identity, for the end: the root is taken as given.
        if (stat(directory.c_str(), &made) != 0) return Error::FromErrno();
    } else {
        std::string name;
        const int parent = places.DirectoryOf(directory.substr(0, directory.size() - 1), name);
        if (parent < 0) return Error::FromErrno();
        if (name == "." || name == ".." || InSource(DirectoryAbove(directory), places)) return Error::Code(EEXIST);
        if (mkdirat(parent, name.c_str(), mode) != 0) {
            // What stands there is checked as it is opened: a link or a
            // file gives its own reason.
            if (errno != EEXIST) return Error::FromErrno();
            return Error::Unless(places.Directory(directory) >= 0);
        }
        // Its identity, for the end and the undo.
        if (fstatat(parent, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno();
    }
    destination.Add(directory, entry, ahead, made);
    return {};
}

Error MakeMissing(const std::string& directory, std::size_t entry, bool ahead, Places& places) {
    const std::string& root = DestinationTree().Text();
    std::vector<std::string> missing;
    for (std::string level = directory; places.Directory(level) < 0; level = DirectoryAbove(level)) {
        if (errno != ENOENT || level.size() < root.size() || (ahead && level.size() == root.size())) {
            return Error::FromErrno();
        }
        missing.push_back(level);
        if (level.size() == root.size()) break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (const Error error = MakeLevel(*level, entry, ahead, places)) return error;
    }
    return {};
}

}  // namespace platform::posix

namespace platform::os {

using posix::Destination;
using posix::DestinationTree;
using posix::ErrnoKeeper;
using posix::Error;
using posix::MakeLevel;
using posix::MakeMissing;
using posix::OutOfRoom;
using posix::SourceTree;
using posix::TheDestination;
using posix::WhyNoDirectoryAt;
using posix::WithDelimiter;

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
    SourceTree().Set(sourceRoot);
    DestinationTree().Set(destRoot);
    Destination& destination = TheDestination();
    destination.places.Forget();
    {
        const posix::MutexLock lock(destination.mutex);
        destination.made.SetRoots(sourceRoot, destRoot);
    }
    posix::TheSourceDirectories().SetRoots(sourceRoot, destRoot);
    posix::ForgetWhereTheSourceIs();
    posix::ForgetListedSource();
}

bool DirectoryExists(const std::string& path) {
    const std::string directory = WithDelimiter(path);
    std::string_view relative;
    // The source root and what lies above the destination root are taken as
    // given; below the destination root a link is no directory.
    if (directory != SourceTree().Text() && DestinationTree().Below(directory, relative)) {
        return TheDestination().places.Directory(directory) >= 0;
    }
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool MakeDirectory(const std::string& path) {
    Destination& destination = TheDestination();
    const std::string directory = WithDelimiter(path);
    std::string_view relative;
    if (!DestinationTree().Below(directory, relative) && directory != DestinationTree().Text()) {
        // Above the root: plain directories, standing for no source one.
        const Error error = mkdir(path.c_str(), 0777) == 0 ? Error()
                            : errno == EEXIST              ? WhyNoDirectoryAt(path)
                                                           : Error::FromErrno();
        errno = error.code();
        return !error;
    }
    Error error = MakeLevel(directory, destination.passEntry, false, destination.places);
    if (OutOfRoom(error) && destination.endWorkers && destination.endWorkers()) {
        // What the workers did ahead holds the room this directory needs:
        // undone, the pass goes on alone, as for a file. Levels above it
        // that they made may have gone with it.
        error = MakeMissing(directory, destination.passEntry, false, destination.places);
    }
    errno = error.code();
    return !error;
}

void DirectoryStandsFor(const std::string& sourceDir, const std::string& target) {
    const ErrnoKeeper keeper;
    Destination& destination = TheDestination();
    destination.Touch(sourceDir, target, destination.passEntry);
}

}  // namespace platform::os
