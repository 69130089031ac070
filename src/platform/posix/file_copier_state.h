// The file copier's state, shared by its two files: file_copier.cpp (the
// record, the entries, the workers) and copy_in_turn.cpp (the copy the pass
// makes itself).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/key_set.h"
#include "platform/os.h"
#include "platform/posix/beneath.h"
#include "platform/posix/command_line.h"
#include "platform/posix/copy_ahead.h"
#include "platform/posix/copy_entry_ahead.h"
#include "platform/posix/copy_steps.h"
#include "platform/posix/destination.h"
#include "platform/posix/identity.h"
#include "platform/posix/up_to_date.h"

namespace platform::os {

using posix::AheadResult;
using posix::AheadTools;
using posix::CopyAhead;
using posix::CopyIntoNew;
using posix::CreateAnonymous;
using posix::Creator;
using posix::Error;
using posix::FillCopy;
using posix::FirstFailure;
using posix::IdentityOf;
using posix::Namer;
using posix::OpenSourceAsSeen;
using posix::Places;
using posix::RegularOrWhyNot;
using posix::SourceTree;

struct FileCopier::State {
    const Creator creator{};
    const unsigned jobs = posix::JobCount();
    Namer namer;
    std::vector<char> buffer = std::vector<char>(1 << 17);
    Places sources{SourceTree()};
    Places& targets = posix::TheDestination().places;
    // What this run has written or found up to date, by identity, with the
    // entry whose target held it; and where the destination folds letter
    // case also by folded name, since the numbers need not tell there. A
    // later entry must not replace an earlier one, whatever leads two paths
    // to one file. An identity counts as the run's only while that entry's
    // target still holds it: file systems give the numbers of a file that
    // another process removed meanwhile to its next new file.
    KeyIndex writtenAt;
    KeySet written;
    // Looks the targets of recorded entries up again, apart from targets'
    // held directory.
    Places recorded{posix::DestinationTree()};
    // Whether the directory written to last folds letter case, by identity.
    bool foldsKnown = false;
    bool folds = false;
    dev_t foldsDevice = 0;
    ino_t foldsInode = 0;
    // The pass's plan, where it is, and the workers ahead of it.
    std::size_t planned = 0;
    PairFn pairAt;
    std::size_t reached = 0;
    bool aheadStarted = false;
    posix::FirstCopies firstCopies;  // the workers' (before ahead, so that it outlives them)
    std::unique_ptr<CopyAhead> ahead;
    posix::SameSizeAndTime sameSizeAndTime;
    // What the workers made of the entry the pass is at, once UpToDate has
    // taken it and left it to Copy.
    std::optional<AheadResult> taken;
    // With the archive switch, the first copy of each source file with more
    // than one link, by the source's identity as opened: its entry and the
    // copy's identity, which its later names are linked to while it stands.
    struct FirstName {
        std::size_t entry;
        dev_t device;
        ino_t inode;
    };
    std::unordered_map<std::uint64_t, FirstName> firstNames;
    // What the copies could not keep, once per destination file system and
    // kind; and the failures that are no file's, waiting to be reported.
    std::set<std::pair<dev_t, int>> unkeptSeen;
    std::deque<std::string> runFailures;
    // With the sync switch, a directory on each file system written to.
    struct ToSync {
        posix::FileDescriptor fd;
        std::string where;  // for a report
    };
    std::map<dev_t, ToSync> toSync;

    bool FoldedKey(int dir, const std::string& target, std::uint64_t& key);
    void Remember(const struct stat& made, int dir, const std::string& target);
    bool Written(const struct stat& standing);
    Error MayReplace(int dir, const std::string& name, const std::string& target, const struct stat& source);
    Error NameAnonymous(int fd, int dir, const std::string& name, const std::string& target, const struct stat& source);
    Error NameCopy(posix::FileDescriptor& copy, const struct stat& made, int dir, const std::string& name,
                   const std::string& target, const struct stat& source);
    Error CopyRegularFile(int sourceDir, const std::string& sourceName, const std::string& source, int targetDir,
                          const std::string& targetName, const std::string& target, const struct stat& byName);
    Error CopyNew(int in, struct stat& status, int targetDir, const std::string& targetName, const std::string& target,
                  posix::NewCopy& copy);
    Error CopyLink(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName,
                   const std::string& target, const struct stat& status);
    Error PlaceNew(int targetDir, const std::string& targetName, const std::string& target, const struct stat& status,
                   const std::function<Error(const char*)>& make, const std::function<Error(const char*)>& finish,
                   struct stat& made);
    Error CopySpecial(mode_t type, int sourceDir, const std::string& sourceName, int targetDir,
                      const std::string& targetName, const std::string& target, const struct stat& status);
    Error LinkAgain(const FirstName& first, int targetDir, const std::string& targetName, const std::string& target,
                    const struct stat& source, bool& linked);
    void NoteUnkept(const posix::Unkept& unkept, dev_t device, const std::string& target);
    mode_t KeepDirectory(int target, int from, const struct stat& source, const std::string& text);
    void NoteForSync(dev_t device, int dir, const std::string& target);
    void SyncAll();
    bool SameSpecial(const std::string& source, const struct stat& status, const struct stat& standing);
    Error CopyInTurn(const std::string& source, const std::string& target, bool failIfExists);
    Error TakeAhead(AheadResult& result, const std::string& target);
    Error DropAhead(AheadResult& result, const std::string& target);
    Error Copy(const std::string& source, const std::string& target, bool failIfExists);
    bool UpToDate(const std::string& source, const std::string& target);
    void StartAhead();
    void EndAhead();
};

}  // namespace platform::os
