// What the archive switch keeps of a file beyond its contents, mode and times.
#include "platform/posix/archive.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::posix {

const char* KeptName(Kept kind) {
    switch (kind) {
        case Kept::Owner: return "owners";
        case Kept::Attributes: return "extended attributes";
        case Kept::Acls: return "ACLs";
        case Kept::HardLinks: return "hard links";
    }
    return "";
}

namespace {

// The path by which a node held by its name is reached without following it
// (the l- calls): its directory's descriptor through /proc, then the name.
std::string PathOf(const Node& node) { return "/proc/self/fd/" + std::to_string(node.dir) + "/" + node.name; }

ssize_t List(const Node& node, char* list, std::size_t size) {
    return node.fd >= 0 ? flistxattr(node.fd, list, size) : llistxattr(PathOf(node).c_str(), list, size);
}

ssize_t Get(const Node& node, const char* name, void* value, std::size_t size) {
    return node.fd >= 0 ? fgetxattr(node.fd, name, value, size) : lgetxattr(PathOf(node).c_str(), name, value, size);
}

int Set(const Node& node, const char* name, const void* value, std::size_t size) {
    return node.fd >= 0 ? fsetxattr(node.fd, name, value, size, 0)
                        : lsetxattr(PathOf(node).c_str(), name, value, size, 0);
}

// Reads into buffer what read gives, growing it while the answer does not fit.
template <typename Read>
ssize_t ReadGrowing(std::vector<char>& buffer, Read read) {
    while (true) {
        const ssize_t length = read(buffer.data(), buffer.size());
        if (length >= 0 || errno != ERANGE) return length;
        const ssize_t needed = read(nullptr, 0);
        if (needed < 0) return needed;
        buffer.resize(static_cast<std::size_t>(needed) + buffer.size());
    }
}

bool IsAcl(const char* name) { return std::strncmp(name, "system.posix_acl_", 17) == 0; }

// Whether a failure to set an attribute is only what an ordinary user may
// not do (trusted, security, or another's file), not the destination's want.
bool MayNotGive(int error) { return (error == EPERM || error == EACCES) && geteuid() != 0; }

}  // namespace

void KeepOwner(const Node& to, const struct stat& source, struct stat& owner, Unkept& unkept) {
    if (source.st_uid == owner.st_uid && source.st_gid == owner.st_gid) return;
    const auto change = [&](uid_t user, gid_t group) {
        return to.fd >= 0 ? fchown(to.fd, user, group) : fchownat(to.dir, to.name, user, group, AT_SYMLINK_NOFOLLOW);
    };
    if (change(source.st_uid, source.st_gid) == 0) {
        owner.st_uid = source.st_uid;
        owner.st_gid = source.st_gid;
        return;
    }
    if (geteuid() == 0) {
        unkept.Note(Kept::Owner, errno);
        return;
    }
    // Without the privilege: the group alone, where the caller is a member
    // of it. What the system refuses an ordinary user, on any file system,
    // is no failure of the copy.
    if (source.st_gid != owner.st_gid && change(static_cast<uid_t>(-1), source.st_gid) == 0) {
        owner.st_gid = source.st_gid;
    }
}

bool KeepAttributes(const Node& from, const Node& to, std::vector<char>& buffer, Unkept& unkept) {
    // Most files have no attribute: one call into a buffer on the stack
    // tells, and only a longer list than it holds is read again.
    char listed[1024];
    ssize_t length = List(from, listed, sizeof listed);
    std::vector<char> grown;
    const char* names = listed;
    if (length < 0 && errno == ERANGE) {
        grown.resize(2 * sizeof listed);
        length = ReadGrowing(grown, [&](char* list, std::size_t size) { return List(from, list, size); });
        names = grown.data();
    }
    // A source file system without attributes has none to give.
    if (length <= 0) return false;
    bool opened = false;
    for (const char* name = names; name < names + length; name += std::strlen(name) + 1) {
        const Kept kind = IsAcl(name) ? Kept::Acls : Kept::Attributes;
        const ssize_t size =
            ReadGrowing(buffer, [&](char* value, std::size_t room) { return Get(from, name, value, room); });
        if (size < 0) {
            // Gone meanwhile, or one the caller may not read.
            if (errno != ENODATA && !MayNotGive(errno)) unkept.Note(kind, errno);
            continue;
        }
        int set = Set(to, name, buffer.data(), static_cast<std::size_t>(size));
        if (set != 0 && errno == EACCES && to.fd >= 0 && !opened) {
            // A new copy has no permission bits yet, and the system asks
            // for its owner's write bit before it takes a user attribute.
            opened = fchmod(to.fd, S_IRUSR | S_IWUSR) == 0;
            if (opened) set = Set(to, name, buffer.data(), static_cast<std::size_t>(size));
        }
        if (set != 0 && !MayNotGive(errno)) unkept.Note(kind, errno);
    }
    return opened;
}

}  // namespace platform::posix
