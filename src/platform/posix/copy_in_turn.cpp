// The copy the pass makes itself, and its taking over of a worker's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_copier_state.h"
#include "platform/posix/in_source.h"
#include "platform/posix/own_name.h"
#include "platform/posix/temporary_name.h"

namespace platform::os {

using posix::FileDescriptor;
using posix::InSource;
using posix::OwnNameFile;
using posix::TemporaryName;

// Whether what stands at name in dir (the name is taken) may be replaced by
// a copy of source: 0, or why not.
int FileCopier::State::MayReplace(int dir, const std::string& name, const std::string& target,
                                  const struct stat& source) {
    struct stat standing {};
    if (fstatat(dir, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (ahead && ahead->LinkedAhead(standing)) return kSurprise;
    std::uint64_t key = 0;
    const bool itself = standing.st_dev == source.st_dev && standing.st_ino == source.st_ino;
    if (itself || written.Contains(IdentityOf(standing)) || (FoldedKey(dir, target, key) && written.Contains(key))) {
        return EEXIST;
    }
    if (S_ISDIR(standing.st_mode)) return EISDIR;
    // A file of the caller's own without any permission bits is what a
    // killed run leaves of the file it had in hand: replaced.
    if (S_ISREG(standing.st_mode) && (standing.st_mode & 07777) == 0 && standing.st_uid == creator.user) return 0;
    // A file the caller may not write is left alone, as on other systems.
    return S_ISREG(standing.st_mode) ? ErrorOf(faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0) : 0;
}

// Gives the finished file without a name its name: linked in directly when
// the name is free, else linked under a temporary name and renamed over
// what stands there, if that may be replaced.
int FileCopier::State::NameAnonymous(int fd, int dir, const std::string& name, const std::string& target,
                                     const struct stat& source) {
    const int error = namer.Link(fd, dir, name.c_str());
    if (error != EEXIST) return error;
    if (const int refused = MayReplace(dir, name, target, source)) return refused;
    TemporaryName temporary = TemporaryName::Make(dir, [&](const char* free) { return namer.Link(fd, dir, free); });
    return ErrorOf(!temporary.empty() && temporary.KeepAs(name));
}

// Copies a file whose name is free under that name, removed again on any
// failure; one whose name is taken, or a large one, into a new file beside
// the target that gets the target's name only when it is complete, so that
// a failed copy never leaves a partial or damaged target behind: a file
// without a name where the file system offers one, a temporary file renamed
// over the target otherwise. The source, a regular file by its name
// (byName), is copied only as the file it opens to (OpenChecked).
int FileCopier::State::CopyRegularFile(int sourceDir, const std::string& sourceName, const std::string& source,
                                       int targetDir, const std::string& targetName, const std::string& target,
                                       const struct stat& byName) {
    if (const int notRegular = RegularOrWhyNot(byName)) return notRegular;
    FileDescriptor in;
    struct stat status {};
    if (const int refused = OpenChecked(sourceDir, sourceName, source, byName, &written, in, status)) return refused;

    if (status.st_size <= creator.ownNameAtMost && creator.way == NewFileWay::TemporaryName) {
        struct stat made {};
        const int error = CopyUnderTemporaryName(in.get(), targetDir, targetName, status, creator, buffer, made,
                                                 [](const struct stat&) {});
        if (error == 0) {
            Remember(made, targetDir, target);
            return 0;
        }
        if (error != EEXIST) return error;
    } else if (status.st_size <= creator.ownNameAtMost) {
        OwnNameFile created;
        const int error = created.Create(targetDir, targetName);
        if (error == 0) {
            struct stat made = created.Made();
            if (const int failed = FillCopy(in.get(), created.get(), status, creator, buffer, 0, made)) return failed;
            if (const int failed = created.Keep()) return failed;
            Remember(made, targetDir, target);
            return 0;
        }
        if (error != EEXIST) return error;
    }
    const mode_t plainBits = creator.CopyMode(status) & 0777;
    TemporaryName temporary;
    FileDescriptor out(creator.canNameAnonymous ? CreateAnonymous(targetDir, plainBits) : -1);
    if (!out.valid()) {
        if (creator.canNameAnonymous && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        temporary = TemporaryName::Make(targetDir, [&](const char* free) {
            out = FileDescriptor(openat(targetDir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plainBits));
            return out.valid() ? 0 : errno;
        });
        if (temporary.empty()) return errno;
    }
    struct stat made {};
    if (const int error = FillCopy(in.get(), out.get(), status, creator, buffer, plainBits, made)) return error;
    if (temporary.empty()) {
        if (const int error = NameAnonymous(out.get(), targetDir, targetName, target, status)) return error;
        if (!out.Close()) return errno;
    } else {
        if (!out.Close()) return errno;
        if (const int refused = MayReplace(targetDir, targetName, target, status)) return refused;
        if (!temporary.KeepAs(targetName)) return errno;
    }
    Remember(made, targetDir, target);
    return 0;
}

// A symbolic link is copied as a link with the same target text and time:
// straight under a free name, so that nothing temporary is ever left there,
// else under a temporary name renamed over what stands there.
int FileCopier::State::CopyLink(int sourceDir, const std::string& sourceName, int targetDir,
                                const std::string& targetName, const std::string& target,
                                const struct stat& status) {
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    while (true) {
        const ssize_t length = readlinkat(sourceDir, sourceName.c_str(), text.data(), text.size());
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            break;
        }
        text.resize(text.size() * 2);  // it grew meanwhile
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    struct stat made {};
    const auto finish = [&](const char* name) {
        return ErrorOf(utimensat(targetDir, name, times, AT_SYMLINK_NOFOLLOW) == 0 &&
                       fstatat(targetDir, name, &made, AT_SYMLINK_NOFOLLOW) == 0);
    };
    if (symlinkat(text.c_str(), targetDir, targetName.c_str()) == 0) {
        if (const int error = finish(targetName.c_str())) {
            unlinkat(targetDir, targetName.c_str(), 0);
            return error;
        }
    } else {
        if (errno != EEXIST) return errno;
        if (const int refused = MayReplace(targetDir, targetName, target, status)) return refused;
        TemporaryName temporary = TemporaryName::Make(
            targetDir, [&](const char* free) { return symlinkat(text.c_str(), targetDir, free) == 0 ? 0 : errno; });
        if (temporary.empty()) return errno;
        if (const int error = finish(temporary.c_str())) return error;
        if (!temporary.KeepAs(targetName)) return errno;
    }
    Remember(made, targetDir, target);
    return 0;
}

// The entry done by the pass itself, as without any worker.
int FileCopier::State::CopyInTurn(const std::string& source, const std::string& target, bool failIfExists) {
    // Links below the source are entries of their own, never followed.
    std::string sourceName;
    const int sourceDir = sources.DirectoryOf(source, sourceName);
    struct stat status {};
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    std::string targetName;
    const int targetDir = targets.DirectoryOf(target, targetName);
    if (targetDir < 0) return errno;
    // A destination inside the source is a file of the source: left alone,
    // as a file copied onto itself is.
    if (InSource(std::string_view(target).substr(0, target.size() - targetName.size()), targets)) return EEXIST;
    struct stat standing {};
    if (failIfExists && fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (S_ISLNK(status.st_mode)) return CopyLink(sourceDir, sourceName, targetDir, targetName, target, status);
    return CopyRegularFile(sourceDir, sourceName, source, targetDir, targetName, target, status);
}

// What a worker made of the entry, taken in its turn: a copy linked under its
// name is the run's; one waiting without a name gets it as a copy in turn
// would. A failure here makes the pass copy the entry again, so that its
// report is the one the pass alone would give.
int FileCopier::State::TakeAhead(AheadResult& result, const std::string& target) {
    if (result.kind == AheadResult::Kind::Linked) {
        // Workers link only where letter case does not fold: the copy's
        // identity is all the record needs, and its directory stays shut.
        Remember(result.made, -1, target);
        return 0;
    }
    std::string name;
    const int dir = targets.DirectoryOf(target, name);
    if (dir < 0) return errno;
    if (const int error = NameAnonymous(result.file.get(), dir, name, target, result.status)) return error;
    if (!result.file.Close()) return errno;
    Remember(result.made, dir, target);
    return 0;
}

}  // namespace platform::os
