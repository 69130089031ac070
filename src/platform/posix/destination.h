// The destination side of the run: the directories made there, each with
// the source directory it stands for, and their making level by level.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/beneath.h"
#include "platform/posix/creation_mask.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/error.h"
#include "platform/posix/made_directories.h"
#include "platform/posix/thread_safety.h"

namespace platform::posix {

// The destination side of the run: the pass's own places, and the
// directories the run made, which the workers add to as well. Each is made
// with its source directory's permission bits where those let the owner
// write and enter it (so that a run killed part-way leaves them as a whole
// run would), private (0700) otherwise; at the end each gets its source
// directory's mode and times.
struct Destination {
    Places places{DestinationTree()};  // the pass's only
    std::size_t passEntry = 0;         // the entry the pass is at; the pass's only
    const mode_t mask = CreationMask();
    // Stops the workers and undoes what they did past the pass; false when
    // none run. Set and called by the pass only.
    std::function<bool()> endWorkers;
    // With the archive switch, gives a made directory (target, a descriptor)
    // what it keeps of its source (from, opened as a path) beyond its times
    // and gives the mode it gets; set by the pass, called at the end.
    using KeepFn = std::function<mode_t(int target, int from, const struct stat& source, const std::string& text)>;
    KeepFn keep;
    mutable Mutex mutex;
    MadeDirectories made ZARN_GUARDED_BY(mutex);  // the pass and the workers add to it

    // A failure nobody reports at once (the undo's, the end's), kept for
    // the end of the plan: the source and target it concerns, and why.
    struct Failure {
        std::string source;
        std::string target;
        Error error;
    };
    std::vector<Failure> failures;  // the pass's only

    // A directory that stood and that the pass copied into or removed from:
    // at the end it gets its source directory's times again, as a made one
    // does.
    struct Changed {
        std::string target;  // ends with the delimiter
        std::string source;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Changed> changed;  // the pass's only

    // The pass copied source to target (below the destination root).
    void NoteCopied(const std::string& source, const std::string& target);
    // The pass removed target (below the destination root) and all it held.
    void NoteRemoved(const std::string& target);

    // directory was made for entry: status is its own.
    void Add(const std::string& directory, std::size_t entry, bool ahead, const struct stat& status)
        ZARN_EXCLUDES(mutex) {
        const MutexLock lock(mutex);
        made.Add(directory, entry, ahead, status.st_dev, status.st_ino);
    }
    void Touch(const std::string& source, const std::string& target, std::size_t entry) ZARN_EXCLUDES(mutex) {
        const MutexLock lock(mutex);
        made.Touch(source, target, entry);
    }
    // Removes the directories made ahead that no entry up to position
    // needed, deepest first, each while its name still holds the one made;
    // with the workers stopped. A removal that fails is kept in failures.
    void TakeBack(std::size_t position) ZARN_EXCLUDES(mutex);
    // Gives each made directory its source's mode, then its times, deepest
    // first, where its name still holds the one made, and each changed one
    // that stood its source's times; what fails is kept in failures.
    void Finish() ZARN_EXCLUDES(mutex);
    // Gives each changed directory that stood (and each above a made one)
    // its source's times, after the made ones all: what fails is kept in
    // failures. In stood_directories.cpp.
    void FinishStood(const std::vector<MadeDirectories::Made>& all) ZARN_EXCLUDES(mutex);
    // The bits a directory made for target gets as it is made.
    mode_t ModeToMake(const std::string& target) const ZARN_EXCLUDES(mutex);
};

Destination& TheDestination();

// The directory above directory (both end with the delimiter), as the
// path rules split it: "/" above a top-level directory, "" above "/".
std::string DirectoryAbove(const std::string& directory);

// Opens a directory of one of the trees for its status or a change: the
// root as given, anything below it without following links.
FileDescriptor OpenInTree(Root& root, const std::string& directory, int flags);

// Failures that copies or directories held ahead can cause: space, or
// descriptors.
inline bool OutOfRoom(Error error) {
    return error.Is(ENOSPC) || error.Is(EDQUOT) || error.Is(EMFILE) || error.Is(ENFILE);
}

// Removes the name a worker linked at target (below the destination root)
// for a copy of source, made, if it still names that copy; a removal that
// fails is kept in the destination's failures.
void UnlinkLinkedAhead(const std::string& source, const std::string& target, const struct stat& made);

// Why the path, taken as given (links followed), is no directory: nothing
// where it is one after all.
Error WhyNoDirectoryAt(const std::string& path);

// Makes directory (at or below the destination root; the level above it
// stands) for entry: nothing when it was made or a directory stands there
// (made meanwhile by a worker), else the system's reason. Nothing is made in a
// directory of the source (EEXIST, as for a file copied onto itself).
Error MakeLevel(const std::string& directory, std::size_t entry, bool ahead, Places& places);

// Makes directory and every missing level above it, down to the
// destination root, for entry; the root itself only for the pass (the
// workers start once it stands). Nothing, or the system's reason.
Error MakeMissing(const std::string& directory, std::size_t entry, bool ahead, Places& places);

}  // namespace platform::posix
