// The pass's copies of what a plain copy of a regular file does not make:
// special files made anew, and the later names of a hard-linked file; and
// what the archive and sync switches leave to report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_text.h"
#include "platform/posix/file_copier_state.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/temporary_name.h"
#include "platform/shell_quote.h"

namespace platform::os {

using posix::Kept;
using posix::Node;
using posix::TemporaryName;
using posix::Unkept;

// Makes an entry that is no regular file's copy (a link, a special file):
// straight under its name where that is free, so that nothing temporary is
// ever left there, else under a temporary name renamed over what stands
// there, if that may be replaced. finish gives it what it keeps, its time
// last.
Error FileCopier::State::PlaceNew(int targetDir, const std::string& targetName, const std::string& target,
                                  const struct stat& status, const std::function<Error(const char*)>& make,
                                  const std::function<Error(const char*)>& finish, struct stat& made) {
    const auto finished = [&](const char* name) {
        if (const Error error = finish(name)) return error;
        return Error::Unless(fstatat(targetDir, name, &made, AT_SYMLINK_NOFOLLOW) == 0);
    };
    if (const Error error = make(targetName.c_str()); !error) {
        // Its identity first, so that a failure takes back only what was made.
        struct stat placed {};
        if (fstatat(targetDir, targetName.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno();
        if (const Error failed = finished(targetName.c_str())) {
            return FirstFailure(failed, posix::RemoveIfStill(targetDir, targetName, placed));
        }
    } else {
        if (!error.Is(EEXIST)) return error;
        if (const Error refused = MayReplace(targetDir, targetName, target, status)) return refused;
        TemporaryName temporary = TemporaryName::Make(targetDir, make);
        if (temporary.empty()) return Error::FromErrno();
        if (const Error failed = finished(temporary.c_str())) return FirstFailure(failed, temporary.Discard());
        if (const Error failed = temporary.KeepAs(targetName)) return FirstFailure(failed, temporary.Discard());
    }
    Remember(made, targetDir, target);
    return {};
}

// A special file is made anew as the type the listing gave it, from what a
// look at its name (never following it) tells: it is never opened, so a
// FIFO is never read, whatever stands there now. Devices need the
// privilege to make them; without it the system's refusal is the report.
Error FileCopier::State::CopySpecial(mode_t type, int sourceDir, const std::string& sourceName, int targetDir,
                                     const std::string& targetName, const std::string& target,
                                     const struct stat& status) {
    if ((status.st_mode & S_IFMT) != type) return Error::Code(posix::kNotAsListed);
    const dev_t device = S_ISCHR(type) || S_ISBLK(type) ? status.st_rdev : 0;
    Unkept unkept;
    const auto finish = [&](const char* name) {
        struct stat owner {};
        owner.st_uid = creator.user;
        owner.st_gid = creator.group;
        if (creator.archive) {
            const Node made{-1, targetDir, name};
            posix::KeepOwner(made, status, owner, unkept);
            posix::KeepAttributes(Node{-1, sourceDir, sourceName.c_str()}, made, buffer, unkept);
        }
        const mode_t mode = creator.archive ? Creator::ArchiveMode(status, owner) : creator.CopyMode(status);
        // Without /proc the C library cannot change a mode without following
        // the name; the name holds the node just made.
        if (fchmodat(targetDir, name, mode, AT_SYMLINK_NOFOLLOW) != 0 &&
            ((errno != EOPNOTSUPP && errno != ENOENT) || fchmodat(targetDir, name, mode, 0) != 0) &&
            !posix::CannotHold(errno)) {
            return Error::FromErrno();
        }
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        return Error::Unless(utimensat(targetDir, name, times, AT_SYMLINK_NOFOLLOW) == 0 || posix::CannotHold(errno));
    };
    // Made without permission bits, as a new file is, until they are set.
    const auto make = [&](const char* name) { return Error::Unless(mknodat(targetDir, name, type, device) == 0); };
    struct stat made {};
    if (const Error error = PlaceNew(targetDir, targetName, target, status, make, finish, made)) return error;
    NoteUnkept(unkept, made.st_dev, target);
    return {};
}

// A later name of a source file with more than one link, whose first name
// the run copied: another name of that copy, linked while it stands under
// its own name (linked says so). Where it does not (the first copy failed
// or was replaced since, or lies on another file system), nothing is done
// and the caller copies the file on its own.
Error FileCopier::State::LinkAgain(const FirstName& first, int targetDir, const std::string& targetName,
                                   const std::string& target, const struct stat& source, bool& linked) {
    linked = false;
    std::string firstSource;
    std::string firstTarget;
    if (!pairAt || !pairAt(first.entry, firstSource, firstTarget)) return {};
    std::string firstName;
    const int firstDir = recorded.DirectoryOf(firstTarget, firstName);
    struct stat there {};
    if (firstDir < 0 || fstatat(firstDir, firstName.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_dev != first.device || there.st_ino != first.inode) {
        return {};
    }
    const auto link = [&](const char* name) {
        return Error::Unless(linkat(firstDir, firstName.c_str(), targetDir, name, 0) == 0);
    };
    if (const Error error = link(targetName.c_str()); error) {
        // Another file system, or a file with all the links it may have.
        if (error.Is(EXDEV) || error.Is(EMLINK)) return {};
        // A file system without hard links (FAT): a copy of its own, and
        // that reported once.
        if (error.Is(EPERM) || error.Is(EOPNOTSUPP) || error.Is(ENOSYS)) {
            Unkept unkept;
            unkept.Note(Kept::HardLinks, error.code());
            NoteUnkept(unkept, there.st_dev, target);
            return {};
        }
        if (!error.Is(EEXIST)) return error;
        if (const Error refused = MayReplace(targetDir, targetName, target, source)) return refused;
        TemporaryName temporary = TemporaryName::Make(targetDir, link);
        if (temporary.empty()) return Error::FromErrno();
        if (const Error failed = temporary.KeepAs(targetName)) return FirstFailure(failed, temporary.Discard());
    }
    linked = true;
    Remember(there, targetDir, target);
    return {};
}

// Each kind the copies could not keep is reported once for each file
// system, where the destination lies on it by the destination's own path,
// else by the directory of the first file that met it.
void FileCopier::State::NoteUnkept(const Unkept& unkept, dev_t device, const std::string& target) {
    for (int kind = 0; kind < posix::kKeptKinds; ++kind) {
        const int code = unkept.codes[kind];
        if (code == 0 || !unkeptSeen.insert({device, kind}).second) continue;
        struct stat root {};
        const int rootDir = posix::DestinationTree().Descriptor();
        const bool onRoot = rootDir >= 0 && fstat(rootDir, &root) == 0 && root.st_dev == device;
        const std::string where = onRoot ? posix::DestinationTree().Text() : ExtractFilePath(target, Rules());
        runFailures.push_back("cannot keep " + std::string(posix::KeptName(static_cast<Kept>(kind))) + " on " +
                              ShellQuoted(where) + ": " + ErrorText(code));
    }
}

namespace {

// A directory opened anew, for syncing: the places may hold it as a path only.
posix::FileDescriptor Reopened(int dir) {
    return posix::FileDescriptor(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

// One directory of each file system written to, to sync it at the end.
void FileCopier::State::NoteForSync(dev_t device, int dir, const std::string& target) {
    if (!creator.sync || toSync.count(device) != 0) return;
    std::string name;
    if (dir < 0) dir = recorded.DirectoryOf(target, name);
    if (dir >= 0) {
        toSync.emplace(device, ToSync{Reopened(dir), ExtractFilePath(target, Rules())});
    }
}

// Every file system the run wrote to, the destination's own first, synced
// once; a failure is the run's, reported at the end.
void FileCopier::State::SyncAll() {
    if (!creator.sync) return;
    struct stat root {};
    const int rootDir = posix::DestinationTree().Descriptor();
    const std::string& rootText = posix::DestinationTree().Text();
    if (rootDir >= 0 && fstat(rootDir, &root) == 0) {
        toSync.erase(root.st_dev);
        toSync.emplace(root.st_dev, ToSync{Reopened(rootDir), rootText});
    }
    for (auto& [device, dir] : toSync) {
        if (dir.fd.valid() && syncfs(dir.fd.get()) == 0) continue;
        runFailures.push_back("cannot sync " + ShellQuoted(dir.where) + ": " + ErrorText(errno));
    }
    toSync.clear();
}

// With the archive switch, what a directory the run made keeps of its
// source beyond its times, at the end when its entries are in (a default
// ACL then shapes none of the copies), and its exact mode.
mode_t FileCopier::State::KeepDirectory(int target, int from, const struct stat& source, const std::string& text) {
    Unkept unkept;
    struct stat owner {};
    owner.st_uid = creator.user;
    owner.st_gid = creator.group;
    posix::KeepOwner(Node{target}, source, owner, unkept);
    posix::KeepAttributes(Node{-1, from, "."}, Node{target}, buffer, unkept);
    // Its file system is asked only for a report.
    struct stat made {};
    if (unkept.Any()) NoteUnkept(unkept, fstat(target, &made) == 0 ? made.st_dev : 0, text);
    return Creator::ArchiveMode(source, owner);
}

// With the update switch, a special file is up to date where the
// destination holds one of the same type (and device number) with the
// same modification time.
bool FileCopier::State::SameSpecial(const std::string& source, const struct stat& status, const struct stat& standing) {
    const mode_t type = posix::ListedSpecialType(source);
    return type != 0 && (status.st_mode & S_IFMT) == type && (standing.st_mode & S_IFMT) == type &&
           ((!S_ISCHR(type) && !S_ISBLK(type)) || status.st_rdev == standing.st_rdev) &&
           status.st_mtim.tv_sec == standing.st_mtim.tv_sec && status.st_mtim.tv_nsec == standing.st_mtim.tv_nsec;
}

}  // namespace platform::os
