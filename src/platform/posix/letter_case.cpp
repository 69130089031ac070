// Telling and folding letter case at the destination.
#include "platform/posix/letter_case.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "platform/posix/descriptor.h"

namespace platform::posix {

namespace {

// File system types (statfs) whose names fold letter case.
constexpr std::uint32_t kFoldingTypes[] = {
    0x4d44,      // FAT, vfat
    0x2011BAB0,  // exFAT
    0x5346544e,  // NTFS
    0x7366746e,  // NTFS, the newer driver
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB 2 and later
    0x517B,      // SMB
};
constexpr std::uint32_t kExt4 = 0xEF53;
constexpr std::uint32_t kF2fs = 0xF2F52010;
constexpr std::uint32_t kFuse = 0x65735546;
// A directory of ext4 or f2fs made to fold case.
constexpr unsigned kCaseFoldFlag = 0x40000000;

// FUSE says nothing of itself through statfs; the mount table names the
// file system it serves.
bool FuseFolds(dev_t device) {
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return false;
    char line[4096];
    bool folds = false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    while (std::fgets(line, sizeof line, table) != nullptr) {
        // id parent major:minor root mount-point options ... - type source options
        char* fields = std::strchr(line, ' ');
        if (fields == nullptr || std::strncmp(fields + 1, wanted, std::strlen(wanted)) != 0 ||
            fields[1 + std::strlen(wanted)] != ' ') {
            continue;
        }
        const char* rest = std::strstr(line, " - ");
        if (rest == nullptr) break;
        for (const char* type : {"exfat", "vfat", "msdos", "ntfs", "ntfs3", "ntfs-3g", "lowntfs-3g"}) {
            const char* found = std::strstr(rest + 3, type);
            if (found != nullptr && (found[-1] == '.' || found[-1] == ' ')) folds = true;
        }
        break;
    }
    std::fclose(table);
    return folds;
}

bool CaseFoldFlagSet(int dir) {
    const FileDescriptor readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unsigned flags = 0;
    return readable.valid() && ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCaseFoldFlag) != 0;
}

}  // namespace

bool FoldsLetterCase(int dir) {
    struct statfs system {};
    if (fstatfs(dir, &system) != 0) return false;
    const auto type = static_cast<std::uint32_t>(system.f_type);
    for (const std::uint32_t folding : kFoldingTypes) {
        if (type == folding) return true;
    }
    if (type == kExt4 || type == kF2fs) return CaseFoldFlagSet(dir);
    if (type == kFuse) {
        struct stat status {};
        return fstat(dir, &status) == 0 && FuseFolds(status.st_dev);
    }
    return false;
}

std::string FoldedName(std::string_view name) {
    // A locale object of its own: the program's locale stays "C", which
    // keeps the system's error texts as they are.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string folded;
    folded.reserve(name.size());
    std::mbstate_t state{};
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x80 || utf8 == static_cast<locale_t>(nullptr)) {
            folded += static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte);
            ++i;
            continue;
        }
        wchar_t wide = 0;
        const locale_t previous = uselocale(utf8);
        const std::size_t length = std::mbrtowc(&wide, name.data() + i, name.size() - i, &state);
        if (length == 0 || length > name.size() - i) {
            uselocale(previous);
            state = std::mbstate_t{};
            folded += name[i++];
            continue;
        }
        char out[MB_LEN_MAX];
        const std::size_t outLength = std::wcrtomb(out, static_cast<wchar_t>(towupper_l(static_cast<wint_t>(wide), utf8)), &state);
        uselocale(previous);
        if (outLength == static_cast<std::size_t>(-1)) {
            folded.append(name, i, length);
        } else {
            folded.append(out, outLength);
        }
        i += length;
    }
    return folded;
}

}  // namespace platform::posix
