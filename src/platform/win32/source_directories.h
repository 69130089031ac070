// The source's directories by identity (Win32), as the scan lists them: the
// destination checks each directory it writes into against them, so that a
// mount of the source below the destination, or any other alias the final
// path does not show, is never written through.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::os {

// Which file a handle stands for: the volume's serial number and the file's
// index there.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator<(const FileIdentity& other) const {
        return volume != other.volume ? volume < other.volume : index < other.index;
    }
    bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
};

inline FileIdentity IdentityIn(const BY_HANDLE_FILE_INFORMATION& information) {
    return FileIdentity{information.dwVolumeSerialNumber,
                        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// The file index of what handle stands for (IdentityIn's index), without
// the volume: the whole identity costs an emulator a round trip to another
// process for the volume's serial on every call, the index alone nothing
// beyond the handle. Asked the long way where a file system does not answer
// the short one; false where the system cannot tell.
inline bool IndexOf(HANDLE handle, std::uint64_t& index) {
    IO_STATUS_BLOCK status{};
    FILE_INTERNAL_INFORMATION internal{};
    if (NT_SUCCESS(NtQueryInformationFile(handle, &status, &internal, sizeof internal, FileInternalInformation))) {
        index = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) return false;
    index = IdentityIn(information).index;
    return true;
}

// Notes dir, which the scan is about to list, as a source directory, by its
// file index (IndexOf).
void NoteSourceDirectory(const std::string& dir);
// The paths under which the scan listed source directories with file index
// index, on whichever volume, in the order listed (where links lead to one
// from several places, the first comes first); null for none. Only the
// whole identity, asked of each path again, tells which is which.
const std::vector<std::string>* ListedSourceDirectories(std::uint64_t index);
// For a new pair of roots.
void ForgetSourceDirectories();

}  // namespace platform::os
