/*
 * Decides whether a destination file already matches its source by kind, size, permission bits and
 * modification time, allowing for the coarser time resolution of either file system. TimeStep maps
 * the type that fstatfs reports for a directory's file system to a step in nanoseconds.
 * SameSizeAndTime caches that step per device, so each file system is asked once per object.
 */
#include "platform/posix/up_to_date.h"

#include <sys/statfs.h>

#include <cstdint>

#include "platform/file_time.h"

namespace platform::posix {

long long TimeStep(int dir) {
    struct statfs system {};
    // If fstatfs fails, the step falls back to 1 ns, the strictest comparison.
    if (fstatfs(dir, &system) != 0) return 1;
    switch (static_cast<std::uint32_t>(system.f_type)) {
        case 0x4d44: return 2'000'000'000;      // FAT, vfat
        case 0x2011BAB0: return 10'000'000;     // exFAT
        case 0x5346544e:                        // NTFS
        case 0x7366746e:                        // NTFS, the newer driver
        case 0xFF534D42:                        // CIFS
        case 0xFE534D42: return 100;            // SMB 2 and later
        case 0x65735546: return 1'000'000'000;  // FUSE: exfat-fuse keeps whole seconds
        default: return 1;
    }
}

long long SameSizeAndTime::StepOf(dev_t device, int dir) {
    const auto known = steps_.find(device);
    if (known != steps_.end()) return known->second;
    const long long step = TimeStep(dir);
    // Later files on the same device reuse this value, whichever directory they are in.
    steps_.emplace(device, step);
    return step;
}

bool SameSizeAndTime::operator()(const struct stat& source, int sourceDir, const struct stat& standing, int targetDir) {
    if (!S_ISREG(source.st_mode) || !S_ISREG(standing.st_mode) || source.st_size != standing.st_size) return false;
    // 07777 keeps the permission, setuid, setgid and sticky bits. For example, a destination with
    // mode 0 owned by the effective user against a source with 0644 is out of date; a source with
    // mode 0 goes on to the time check.
    if ((standing.st_mode & 07777) == 0 && standing.st_uid == user_ && (source.st_mode & 07777) != 0) return false;
    const auto timeOf = [](const struct timespec& at) { return FileTimeOf(at.tv_sec, at.tv_nsec); };
    return SameTime(timeOf(source.st_mtim), timeOf(standing.st_mtim), StepOf(source.st_dev, sourceDir),
                    StepOf(standing.st_dev, targetDir));
}

}  // namespace platform::posix
