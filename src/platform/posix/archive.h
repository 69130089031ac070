// What the archive switch keeps of a file beyond its contents, mode and
// times: its owner and group, and its extended attributes, the POSIX ACLs
// among them (the system keeps those as the attributes
// system.posix_acl_access and system.posix_acl_default, so they are copied
// as they stand). And what a destination could not hold of that.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::posix {

// The kinds of what the archive switch keeps that a destination may be
// unable to hold, each reported once per file system.
enum class Kept { Owner, Attributes, Acls, HardLinks };
inline constexpr int kKeptKinds = 4;

// What the report calls each kind.
const char* KeptName(Kept kind);

// What a copy could not keep: the system's code for each kind, 0 where it
// was kept or there was nothing to keep.
struct Unkept {
    int codes[kKeptKinds] = {};
    void Note(Kept kind, int code) {
        if (codes[static_cast<int>(kind)] == 0) codes[static_cast<int>(kind)] = code;
    }
    bool Any() const {
        for (const int code : codes) {
            if (code != 0) return true;
        }
        return false;
    }
};

// A file of the source or of the copy: by a descriptor where it is opened
// (a regular file, a directory), else by its name in an open directory (a
// link or a special file, which is never opened).
struct Node {
    int fd = -1;
    int dir = -1;
    const char* name = nullptr;
};

// Gives to, made by the caller, the owner and group of source as far as
// the caller may: another user's only with the privilege (root, or the
// capability to change owners), and otherwise the group where the caller is
// a member of it. What an ordinary user cannot give is no failure; what a
// privileged caller cannot give is noted in unkept. owner gets the user and
// group to now holds (to's own before, as given).
void KeepOwner(const Node& to, const struct stat& source, struct stat& owner, Unkept& unkept);

// Copies every extended attribute of from that the caller may set onto to:
// the user namespace always, trusted and security as root, ACLs where the
// file system holds them. buffer is the caller's, to spare allocations.
// True where it had to give to (a new copy without permission bits) its
// owner's read and write bits first: its mode must be set again.
bool KeepAttributes(const Node& from, const Node& to, std::vector<char>& buffer, Unkept& unkept);

}  // namespace platform::posix
