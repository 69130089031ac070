// The source's directories by identity (Win32), as the scan lists them: the
// destination checks each directory it writes into against them, so that a
// mount of the source below the destination, or any other alias the final
// path does not show, is never written through.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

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

// Notes dir, which the scan is about to list, as a source directory.
void NoteSourceDirectory(const std::string& dir);
// The path under which the scan listed the source directory with identity
// id (the first one, where links lead to it from several), or null.
const std::string* ListedSourceDirectory(const FileIdentity& id);
// For a new pair of roots.
void ForgetSourceDirectories();

}  // namespace platform::os
