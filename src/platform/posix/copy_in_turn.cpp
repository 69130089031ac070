// The copy the pass makes itself, and its taking over of a worker's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_copier_state.h"
#include "platform/posix/in_source.h"
#include "platform/posix/listed_source.h"
#include "platform/posix/temporary_name.h"

namespace platform::os {

using posix::FileDescriptor;
using posix::InSource;
using posix::TemporaryName;

// Whether what stands at name in dir (the name is taken) may be replaced by
// a copy of source: nothing, or why not.
Error FileCopier::State::MayReplace(int dir, const std::string& name, const std::string& target,
                                    const struct stat& source) {
    struct stat standing {};
    if (fstatat(dir, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Error() : Error::FromErrno();
    }
    if (ahead && ahead->LinkedAhead(standing)) return Error::Surprise();
    std::uint64_t key = 0;
    const bool itself = standing.st_dev == source.st_dev && standing.st_ino == source.st_ino;
    if (itself || Written(standing) || (FoldedKey(dir, target, key) && written.Contains(key))) {
        return Error::Code(EEXIST);
    }
    if (S_ISDIR(standing.st_mode)) return Error::Code(EISDIR);
    // A file of the caller's own without any permission bits is what a
    // killed run leaves of the file it had in hand: replaced.
    if (S_ISREG(standing.st_mode) && (standing.st_mode & 07777) == 0 && standing.st_uid == creator.user) return {};
    // A file the caller may not write is left alone, as on other systems.
    return S_ISREG(standing.st_mode) ? Error::Unless(faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0) : Error();
}

// Gives the finished file without a name its name: linked in directly when
// the name is free, else linked under a temporary name and renamed over
// what stands there, if that may be replaced.
Error FileCopier::State::NameAnonymous(int fd, int dir, const std::string& name, const std::string& target,
                                       const struct stat& source) {
    const Error error = namer.Link(fd, dir, name.c_str());
    if (!error.Is(EEXIST)) return error;
    if (const Error refused = MayReplace(dir, name, target, source)) return refused;
    // With the sync switch, on disk before it takes a whole file's name.
    if (creator.sync && fdatasync(fd) != 0) return Error::FromErrno();
    TemporaryName temporary = TemporaryName::Make(dir, [&](const char* free) { return namer.Link(fd, dir, free); });
    if (temporary.empty()) return Error::FromErrno();
    if (const Error failed = temporary.KeepAs(name)) return FirstFailure(failed, temporary.Discard());
    return {};
}

namespace {

// The pass is nobody's worker: it tells no one what it creates.
struct Unheard : posix::CreationListener {};

}  // namespace

// Names a complete nameless copy, then closes it, checked: its flush was
// checked before it got the name.
Error FileCopier::State::NameCopy(FileDescriptor& copy, const struct stat& made, int dir, const std::string& name,
                                  const std::string& target, const struct stat& source) {
    if (const Error error = NameAnonymous(copy.get(), dir, name, target, source)) return error;
    if (!copy.Close()) return Error::FromErrno();
    Remember(made, dir, target);
    return {};
}

// Copies the source, a regular file by its name (byName), as the file it
// opens to (CopyIntoNew): under its own name where that is free, else
// without a name and then named; where the file system makes no file
// without a name, through a temporary file renamed over the target only
// when it is complete. A failed copy never leaves a partial or damaged
// target behind.
Error FileCopier::State::CopyRegularFile(int sourceDir, const std::string& sourceName, const std::string& source,
                                         int targetDir, const std::string& targetName, const std::string& target,
                                         const struct stat& byName) {
    if (const Error notRegular = RegularOrWhyNot(source, byName)) return notRegular;
    // With the archive switch, a name that holds another name of a file
    // copied already becomes another name of that copy. The look at the name
    // tells which file it holds now; nothing is read from it, so it is not
    // opened.
    if (creator.archive && byName.st_nlink > 1) {
        const auto first = firstNames.find(IdentityOf(byName));
        bool done = false;
        if (first != firstNames.end()) {
            if (const Error error = LinkAgain(first->second, targetDir, targetName, target, byName, done)) return error;
        }
        if (done) return {};
    }
    FileDescriptor in;
    if (const Error refused = OpenSourceAsSeen(sourceDir, sourceName, in)) return refused;
    // The look at the name stands for the file opened until the copy proves
    // it (FillCopy): from there on status is the file read, links included.
    struct stat status = byName;
    posix::NewCopy copy;
    if (const Error error = CopyNew(in.get(), status, targetDir, targetName, target, copy)) return error;
    NoteUnkept(copy.unkept, copy.made.st_dev, target);
    // Its later names are matched by the file as read. Where a later name
    // was put in this name's place between the look and the opening, this
    // copy stays one of its own.
    if (creator.archive && status.st_nlink > 1) {
        firstNames.insert({IdentityOf(status), FirstName{reached, copy.made.st_dev, copy.made.st_ino}});
    }
    return {};
}

// The copy of the opened regular file in, with the status its name showed
// (proven on the way, as by FillCopy), under its own name or named once
// complete (CopyRegularFile); copy tells what was made.
Error FileCopier::State::CopyNew(int in, struct stat& status, int targetDir, const std::string& targetName,
                                 const std::string& target, posix::NewCopy& copy) {
    Unheard unheard;
    if (const Error error = CopyIntoNew(in, status, false, targetDir, targetName, creator, buffer, unheard, copy)) {
        return error;
    }
    switch (copy.stage) {
        case posix::NewCopy::Stage::Named: Remember(copy.made, targetDir, target); return {};
        case posix::NewCopy::Stage::Nameless:
            return NameCopy(copy.nameless, copy.made, targetDir, targetName, target, status);
        case posix::NewCopy::Stage::NoNameless: break;
    }
    const mode_t plainBits = creator.CopyMode(status) & 0777;
    FileDescriptor out;
    TemporaryName temporary = TemporaryName::Make(targetDir, [&](const char* free) {
        out = FileDescriptor(openat(targetDir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plainBits));
        return Error::Unless(out.valid());
    });
    if (temporary.empty()) return Error::FromErrno();
    struct stat& made = copy.made;
    if (const Error error = FillCopy(in, out.get(), status, false, creator, buffer, plainBits, made, copy.unkept)) {
        return FirstFailure(error, temporary.Discard());
    }
    // With the sync switch, on disk before it takes any name of its own.
    if ((creator.sync && fdatasync(out.get()) != 0) || !out.Close()) {
        return FirstFailure(Error::FromErrno(), temporary.Discard());
    }
    if (const Error refused = MayReplace(targetDir, targetName, target, status)) {
        return FirstFailure(refused, temporary.Discard());
    }
    if (const Error error = temporary.KeepAs(targetName)) return FirstFailure(error, temporary.Discard());
    Remember(made, targetDir, target);
    return {};
}

// A symbolic link is copied as a link with the same target text and time
// (and with the archive switch its owner), made as PlaceNew makes entries.
Error FileCopier::State::CopyLink(int sourceDir, const std::string& sourceName, int targetDir,
                                  const std::string& targetName, const std::string& target, const struct stat& status) {
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    while (true) {
        const ssize_t length = readlinkat(sourceDir, sourceName.c_str(), text.data(), text.size());
        if (length < 0) return Error::FromErrno();
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            break;
        }
        text.resize(text.size() * 2);  // it grew meanwhile
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    posix::Unkept unkept;
    const auto finish = [&](const char* name) {
        if (creator.archive) {
            struct stat owner {};
            owner.st_uid = creator.user;
            owner.st_gid = creator.group;
            posix::KeepOwner(posix::Node{-1, targetDir, name}, status, owner, unkept);
        }
        return Error::Unless(utimensat(targetDir, name, times, AT_SYMLINK_NOFOLLOW) == 0);
    };
    const auto make = [&](const char* name) { return Error::Unless(symlinkat(text.c_str(), targetDir, name) == 0); };
    struct stat made {};
    if (const Error error = PlaceNew(targetDir, targetName, target, status, make, finish, made)) return error;
    NoteUnkept(unkept, made.st_dev, target);
    return {};
}

// The entry done by the pass itself, as without any worker.
Error FileCopier::State::CopyInTurn(const std::string& source, const std::string& target, bool failIfExists) {
    // Links below the source are entries of their own, never followed.
    std::string sourceName;
    const int sourceDir = sources.DirectoryOf(source, sourceName);
    struct stat status {};
    if (sourceDir < 0 || fstatat(sourceDir, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::FromErrno();
    }
    std::string targetName;
    const int targetDir = targets.DirectoryOf(target, targetName);
    if (targetDir < 0) return Error::FromErrno();
    // A destination inside the source is a file of the source: left alone,
    // as a file copied onto itself is.
    if (InSource(std::string_view(target).substr(0, target.size() - targetName.size()), targets)) {
        return Error::Code(EEXIST);
    }
    struct stat standing {};
    if (failIfExists && fstatat(targetDir, targetName.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
        return Error::Code(EEXIST);
    }
    // A special file is decided by what the listing saw, never by what the
    // name holds now.
    if (const mode_t type = posix::ListedSpecialType(source)) {
        return CopySpecial(type, sourceDir, sourceName, targetDir, targetName, target, status);
    }
    if (S_ISLNK(status.st_mode)) return CopyLink(sourceDir, sourceName, targetDir, targetName, target, status);
    return CopyRegularFile(sourceDir, sourceName, source, targetDir, targetName, target, status);
}

// What a worker made of the entry, taken in its turn: a copy linked under its
// name is the run's; one waiting without a name gets it as a copy in turn
// would. A failure here makes the pass copy the entry again, so that its
// report is the one the pass alone would give.
Error FileCopier::State::TakeAhead(AheadResult& result, const std::string& target) {
    // With the archive switch, the names of a file with several are decided
    // here in list order, whichever a worker met first.
    const bool linked = creator.archive && result.status.st_nlink > 1;
    const auto first = linked ? firstNames.find(IdentityOf(result.status)) : firstNames.end();
    if (first != firstNames.end() &&
        (result.kind != AheadResult::Kind::Linked || result.made.st_dev != first->second.device ||
         result.made.st_ino != first->second.inode)) {
        return DropAhead(result, target);
    }
    if (result.kind == AheadResult::Kind::Linked) {
        // Workers link only where letter case does not fold: the copy's
        // identity is all the record needs, and its directory stays shut.
        Remember(result.made, -1, target);
    } else {
        std::string name;
        const int dir = targets.DirectoryOf(target, name);
        if (dir < 0) return Error::FromErrno();
        if (const Error error = NameCopy(result.file, result.made, dir, name, target, result.status)) return error;
    }
    NoteUnkept(result.unkept, result.made.st_dev, target);
    if (linked && first == firstNames.end()) {
        firstNames.insert({IdentityOf(result.status), FirstName{reached, result.made.st_dev, result.made.st_ino}});
    }
    return {};
}

// A worker's copy of a later name, where that name must be another name of
// the first copy the pass took: the copy goes, and the pass links the name
// in turn.
Error FileCopier::State::DropAhead(AheadResult& result, const std::string& target) {
    if (result.kind == AheadResult::Kind::Linked) {
        std::string name;
        const int dir = targets.DirectoryOf(target, name);
        if (dir < 0) return Error::FromErrno();
        if (const Error error = posix::RemoveIfStill(dir, name, result.made)) return error;
    }
    result.file = posix::FileDescriptor();
    return Error::Code(EEXIST);
}

}  // namespace platform::os
