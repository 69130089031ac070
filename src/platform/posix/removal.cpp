// The mirror's removals: what a destination directory holds, told entry by
// entry, and the removal of one entry with all it holds. Everything is
// reached from the destination root's descriptor without following a link,
// and nothing on another mount than the root's is removed or entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "platform/posix/command_line.h"
#include "platform/posix/destination.h"
#include "platform/posix/directory_names.h"
#include "platform/posix/file_copier_state.h"
#include "platform/posix/in_source.h"
#include "platform/posix/letter_case.h"

namespace platform::os {

namespace {

using posix::DestinationTree;
using posix::EachName;
using posix::FileDescriptor;
using posix::SortedNames;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kStopped = -1;  // the caller's mayGoOn said no

// The mount a file lies on: its device, and its mount's number where the
// kernel tells it (a bind mount keeps the device).
struct Mount {
    dev_t device = 0;
    std::uint64_t id = 0;
    bool operator==(const Mount& other) const { return device == other.device && id == other.id; }
};

// Of name in dir, or of dir itself for an empty name; a mount point's name
// gives the mount on it. status, when given, gets the rest of the answer.
bool MountOf(int dir, const char* name, Mount& mount, struct statx* status = nullptr) {
    struct statx own {};
    struct statx& got = status != nullptr ? *status : own;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &got) != 0) return false;
    mount.device = makedev(got.stx_dev_major, got.stx_dev_minor);
    mount.id = (got.stx_mask & STATX_MNT_ID) != 0 ? got.stx_mnt_id : 0;
    return true;
}

// path below the destination root, without its delimiters at the ends; ""
// for the root itself. False for a path outside it.
bool RelativeToRoot(const std::string& path, std::string& relative) {
    const std::string text = posix::WithDelimiter(path);
    std::string_view below;
    if (text == DestinationTree().Text()) {
        relative.clear();
        return true;
    }
    if (!DestinationTree().Below(text, below)) return false;
    relative.assign(below.substr(0, below.size() - 1));
    return true;
}

// The destination directory at relative, opened for listing and removals,
// on the root's mount, which here is told; -1 with errno (EXDEV on another).
int OpenOnRootMount(const std::string& relative, Mount& here) {
    const int root = DestinationTree().Descriptor();
    Mount rootMount;
    if (root < 0 || !MountOf(root, "", rootMount)) return -1;
    FileDescriptor dir(posix::OpenBeneath(root, relative, kDirectoryFlags));
    if (!dir.valid() || !MountOf(dir.get(), "", here)) return -1;
    if (!(here == rootMount)) {
        errno = EXDEV;
        return -1;
    }
    return dir.release();
}

// The directory name in parent, which stood as status, opened without
// following a link and checked to be that very directory on the same mount
// as parent, so that nothing is entered through a swap made meanwhile.
Error EnterChecked(int parent, const std::string& name, const struct stat& status, FileDescriptor& dir) {
    dir = FileDescriptor(openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
    if (!dir.valid()) return Error::FromErrno();
    struct stat opened {};
    if (fstat(dir.get(), &opened) != 0) return Error::FromErrno();
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) return Error::Code(ESTALE);
    Mount outer;
    Mount inner;
    if (!MountOf(parent, "", outer) || !MountOf(dir.get(), "", inner)) return Error::FromErrno();
    return inner == outer ? Error() : Error::Code(EBUSY);
}

// A directory being walked: open, with its names in order and how far the
// walk has come. The walk holds one for each level it is down.
struct Level {
    FileDescriptor dir;
    std::string path;  // ends with the delimiter
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Opens the next directory down from the walk's deepest level, which stood
// as status under name, and puts it on the walk.
Error Descend(std::vector<Level>& walk, const std::string& name, const struct stat& status) {
    Level inner;
    inner.path = walk.back().path + name + "/";
    if (const Error error = EnterChecked(walk.back().dir.get(), name, status, inner.dir)) return error;
    if (!SortedNames(inner.dir.get(), inner.names)) return Error::FromErrno();
    walk.push_back(std::move(inner));
    return Error();
}

// Whether the tree of the directory top (at path) holds a mount point or
// one of the source's directories: then none of it is removed (EBUSY),
// failedAt says where.
Error CheckTree(FileDescriptor top, const std::string& path, std::string& failedAt) {
    std::vector<Level> walk;
    walk.push_back(Level{std::move(top), path, {}, 0});
    if (!SortedNames(walk.back().dir.get(), walk.back().names)) return Error::FromErrno();
    while (!walk.empty()) {
        Level& level = walk.back();
        if (level.next == level.names.size()) {
            walk.pop_back();
            continue;
        }
        const std::string name = level.names[level.next++];  // the walk may grow below
        struct stat status {};
        if (fstatat(level.dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
            continue;
        }
        failedAt = level.path + name + "/";
        Error error = posix::InSource(failedAt, status.st_dev, status.st_ino) ? Error::Code(EBUSY) : Error();
        if (!error) error = Descend(walk, name, status);
        if (error) return error;
    }
    failedAt.clear();
    return Error();
}

// One name in dir, at path: a file, a link or an empty directory.
int RemoveName(int dir, const std::string& name, const std::string& path, int flags, const RemovalSteps& steps,
               std::string& failedAt) {
    if (!steps.mayGoOn(path)) return kStopped;
    if (!steps.listOnly && unlinkat(dir, name.c_str(), flags) != 0) {
        failedAt = path;
        return errno;
    }
    steps.removed(path);
    return 0;
}

// Empties the directory top (at path, ending with the delimiter), entries in
// name order, each directory's own name going after what it held.
int Empty(FileDescriptor top, const std::string& path, const RemovalSteps& steps, std::string& failedAt) {
    std::vector<Level> walk;
    walk.push_back(Level{std::move(top), path, {}, 0});
    failedAt = path;
    if (!SortedNames(walk.back().dir.get(), walk.back().names)) return errno;
    while (true) {
        Level& level = walk.back();
        if (level.next == level.names.size()) {
            if (walk.size() == 1) return 0;
            const std::string emptied = level.path.substr(0, level.path.size() - 1);
            walk.pop_back();
            const Level& outer = walk.back();
            const int code =
                RemoveName(outer.dir.get(), outer.names[outer.next - 1], emptied, AT_REMOVEDIR, steps, failedAt);
            if (code != 0) return code;
            continue;
        }
        const std::string name = level.names[level.next++];  // the walk may grow below
        struct stat status {};
        failedAt = level.path + name;
        if (fstatat(level.dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(status.st_mode)) {
            if (const Error error = Descend(walk, name, status)) return error.code();
        } else if (const int code = RemoveName(level.dir.get(), name, level.path + name, 0, steps, failedAt)) {
            return code;
        }
    }
}

// The one entry at relative when it is a directory reached without a link
// on the root's own mount, so no mount point: of its facts only whether it
// is one of the source's remains to ask. An entry the run copies into
// costs one open and two looks so; anything else is looked at in full.
bool DirectoryOnRootMount(const std::string& destDir, const std::string& relative, const std::string& name,
                          std::vector<DestinationEntry>& entries) {
    const int root = DestinationTree().Descriptor();
    const FileDescriptor dir(
        posix::OpenBeneath(root, relative.empty() ? name : relative + "/" + name, O_PATH | O_DIRECTORY));
    struct statx status {};
    Mount rootMount;
    Mount here;
    if (!dir.valid() || !MountOf(dir.get(), "", here, &status) || !S_ISDIR(status.stx_mode) ||
        !MountOf(root, "", rootMount) || !(here == rootMount)) {
        return false;
    }
    RemovalFacts& facts = entries.emplace_back(DestinationEntry{name, {}}).facts;
    facts.directory = true;
    facts.oneOfSource = posix::InSource(posix::WithDelimiter(destDir) + name + "/", here.device, status.stx_ino);
    return true;
}

}  // namespace

int FileCopier::Examine(const std::string& destDir, const std::vector<std::string>& listed, const std::string& only,
                        std::vector<DestinationEntry>& entries) {
    std::string relative;
    if (!RelativeToRoot(destDir, relative)) return EXDEV;
    if (!only.empty() && DirectoryOnRootMount(destDir, relative, only, entries)) return 0;
    Mount hereMount;
    const FileDescriptor dir(OpenOnRootMount(relative, hereMount));
    if (!dir.valid()) return errno == ENOENT || errno == ENOTDIR ? 0 : errno == EXDEV ? kOnAnotherMount : errno;
    // Looked up by halves: a listed name out of order must not look absent.
    std::vector<std::string> sorted;
    const bool inOrder = std::is_sorted(listed.begin(), listed.end());
    if (!inOrder) std::sort((sorted = listed).begin(), sorted.end());
    const std::vector<std::string>& named = inOrder ? listed : sorted;
    // An entry the source names exactly stays (one of another type went
    // before its copy): only the others are looked at, so that an unchanged
    // directory costs its listing and no look at each name.
    std::vector<char> present(named.size(), 0);
    std::vector<std::string> names;
    if (!only.empty()) {
        names.push_back(only);
    } else if (!EachName(dir.get(), [&](std::string_view name) {
                   const auto at = std::lower_bound(named.begin(), named.end(), name);
                   if (at != named.end() && *at == name) {
                       present[static_cast<std::size_t>(at - named.begin())] = 1;
                   } else {
                       names.emplace_back(name);
                   }
               })) {
        return errno;
    }
    std::sort(names.begin(), names.end());
    std::set<std::uint64_t> identities;
    std::set<std::string> folded;
    // One entry alone is one the source names: no other name to compare.
    if (only.empty() && !names.empty()) {
        // Only a listed name that is no entry of its own here may be another
        // spelling of one: two entries of one identity are hard links, each
        // a name of its own.
        for (std::size_t i = 0; i < named.size(); ++i) {
            struct stat there {};
            if (present[i] == 0 && fstatat(dir.get(), named[i].c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
                identities.insert(posix::IdentityOf(there));
            }
        }
        // A dry run makes no name to ask: where a look cannot tell, it
        // takes the destination for one that folds.
        const bool dryRun = posix::CommandLine().dryRun;
        if (dryRun ? posix::MayFoldWithoutWriting(dir.get()) : posix::FoldsLetterCase(dir.get())) {
            for (const std::string& other : named) folded.insert(posix::FoldedName(other));
        }
    }
    for (const std::string& name : names) {
        struct stat status {};
        if (fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        RemovalFacts& facts = entries.emplace_back(DestinationEntry{name, {}}).facts;
        facts.directory = S_ISDIR(status.st_mode);
        Mount mount;
        facts.mountPoint = facts.directory && (status.st_dev != hereMount.device ||
                                               !MountOf(dir.get(), name.c_str(), mount) || !(mount == hereMount));
        facts.oneOfSource = facts.directory &&
                            posix::InSource(posix::WithDelimiter(destDir) + name + "/", status.st_dev, status.st_ino);
        // A name of a file with other names is no loss of what the run
        // wrote: only the last name takes the data with it.
        facts.writtenByRun = S_ISREG(status.st_mode) && status.st_nlink <= 1 && state_->Written(status);
        facts.ledToByIdentity = identities.count(posix::IdentityOf(status)) != 0;
        facts.namedByFold = folded.count(posix::FoldedName(name)) != 0;
    }
    return 0;
}

bool FileCopier::SourceHas(const std::string& source) {
    std::string name;
    const int dir = state_->sources.DirectoryOf(source, name);
    struct stat status {};
    // Where the source cannot tell, it may have the name: the entry stays.
    return dir < 0 || fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int FileCopier::Remove(const std::string& target, const RemovalSteps& steps, std::string& failedAt) {
    failedAt = target;
    std::string relative;
    if (!RelativeToRoot(target, relative) || relative.empty()) return EINVAL;
    const std::size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    Mount mount;
    const FileDescriptor parent(OpenOnRootMount(slash == std::string::npos ? "" : relative.substr(0, slash), mount));
    if (!parent.valid()) return errno;
    struct stat status {};
    if (fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    int code = 0;
    if (S_ISDIR(status.st_mode)) {
        // Checked whole first, so that a tree holding a mount or the source
        // is kept whole; then emptied, each directory entered as checked again.
        const std::string path = posix::WithDelimiter(target);
        for (const bool check : {true, false}) {
            FileDescriptor dir;
            if (const Error error = EnterChecked(parent.get(), name, status, dir)) return error.code();
            if (check) {
                if (const Error error = CheckTree(std::move(dir), path, failedAt)) return error.code();
            } else if ((code = Empty(std::move(dir), path, steps, failedAt)) != 0) {
                return code;
            }
            failedAt = target;
        }
    }
    code = RemoveName(parent.get(), name, target, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0, steps, failedAt);
    // The directory it stood in changed: it gets its source's times again.
    if (code == 0 && !steps.listOnly) posix::TheDestination().NoteRemoved(target);
    return code;
}

}  // namespace platform::os
