// Telling and folding letter case at the destination.
#include "platform/posix/letter_case.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/key_set.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/temporary_name.h"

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
// A directory of ext4 or f2fs made to fold case.
constexpr unsigned kCaseFoldFlag = 0x40000000;

// File system types known to keep names apart by letter case.
constexpr std::uint32_t kKeepingTypes[] = {
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
    0x01021994,  // tmpfs
    0x858458f6,  // ramfs
    0x794c7630,  // overlay
};

bool CaseFoldFlagSet(int dir) {
    const FileDescriptor readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unsigned flags = 0;
    return readable.valid() && ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCaseFoldFlag) != 0;
}

enum class Answer { kFolds, kKeeps, kCannotTell, kEmpty };

constexpr std::string_view kTemporaryPrefix = ".zarncopy-";

Answer ByType(int dir) {
    struct statfs system {};
    if (fstatfs(dir, &system) != 0) return Answer::kCannotTell;
    const auto type = static_cast<std::uint32_t>(system.f_type);
    for (const std::uint32_t folding : kFoldingTypes) {
        if (type == folding) return Answer::kFolds;
    }
    if (type == kExt4 || type == kF2fs) return CaseFoldFlagSet(dir) ? Answer::kFolds : Answer::kKeeps;
    for (const std::uint32_t keeping : kKeepingTypes) {
        if (type == keeping) return Answer::kKeeps;
    }
    return Answer::kCannotTell;
}

// Plain letters in the other case.
std::string OtherCase(const std::string& name) {
    std::string other = name;
    for (char& c : other) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return other;
}

// Asked of what dir holds, writing nothing: a name with plain letters looked
// up in the other case. Both spellings listed side by side keep case apart;
// a spelling that is not listed and still found folds. Only a directory
// small enough to be read whole can tell.
Answer ByListing(int dir) {
    constexpr std::size_t kMostNames = 4096;
    const int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return Answer::kCannotTell;
    DIR* listing = fdopendir(readable);
    if (listing == nullptr) {
        close(readable);
        return Answer::kCannotTell;
    }
    std::vector<std::string> names;
    bool whole = true;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() == kMostNames) {
            whole = false;
            break;
        }
        names.push_back(name);
    }
    closedir(listing);
    if (names.empty()) return Answer::kEmpty;
    if (!whole) return Answer::kCannotTell;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string other = OtherCase(name);
        // The run's own temporary names come and go while it asks (another
        // thread's probe): they tell nothing.
        if (other == name || name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) == 0) continue;
        if (std::binary_search(names.begin(), names.end(), other)) return Answer::kKeeps;
        struct stat status {};
        if (fstatat(dir, other.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return Answer::kFolds;
        if (errno != ENOENT) continue;
        // Not found in the other case tells only while the name itself is
        // still there: one removed since the listing tells nothing.
        if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return Answer::kKeeps;
    }
    return Answer::kCannotTell;
}

// Any other file system (FUSE, network file systems) is asked: a name made
// in dir with lower-case letters is looked up with upper-case ones.
bool AnswersOtherCase(int dir) {
    FileDescriptor probe;
    TemporaryName name = TemporaryName::Make(dir, [&](const char* free) {
        probe = FileDescriptor(openat(dir, free, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return Error::Unless(probe.valid());
    });
    if (name.empty()) return false;
    std::string upper = name.c_str();
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    struct stat status {};
    const bool answers = fstatat(dir, upper.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    // The question has no way to report a probe that stays: it is answered
    // all the same, and the name tells whose it is.
    (void)name.Discard();
    return answers;
}
}  // namespace

bool FoldsLetterCase(int dir) {
    Answer answer = ByType(dir);
    if (answer == Answer::kCannotTell) answer = ByListing(dir);
    if (answer == Answer::kFolds || answer == Answer::kKeeps) return answer == Answer::kFolds;
    return AnswersOtherCase(dir);
}

bool MayFoldLetterCase(int dir) {
    Answer answer = ByType(dir);
    if (answer == Answer::kCannotTell) answer = ByListing(dir);
    // An empty directory holds nothing of the source: a name may be made there.
    if (answer == Answer::kEmpty) return AnswersOtherCase(dir);
    return answer != Answer::kKeeps;
}

bool MayFoldWithoutWriting(int dir) {
    Answer answer = ByType(dir);
    if (answer == Answer::kCannotTell) answer = ByListing(dir);
    return answer != Answer::kKeeps;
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
        const std::size_t outLength =
            std::wcrtomb(out, static_cast<wchar_t>(towupper_l(static_cast<wint_t>(wide), utf8)), &state);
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

std::uint64_t KeyOfFoldedName(std::string_view name) {
    // One buffer a thread, reused: the pass and each worker key names.
    thread_local std::string folded;
    folded.assign(name);
    for (char& c : folded) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return KeyOfBytes(FoldedName(name));
        if (byte >= 'a' && byte <= 'z') c = static_cast<char>(byte - 'a' + 'A');
    }
    return KeyOfBytes(folded);
}

}  // namespace platform::posix
