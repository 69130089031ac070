// The update check's listings on Win32.
#include "platform/win32/listed_directory.h"

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/win32/handles.h"
#include "platform/win32/listing.h"

namespace platform::os {

// Asks the system only when the volume differs from the one kept; a failure to name the volume
// returns the 100 ns unit and leaves the kept volume alone.
std::int64_t TimeSteps::Of(const std::string& dir) {
    char volume[MAX_PATH + 1];
    if (!GetVolumePathNameA(dir.c_str(), volume, sizeof volume)) return kUnit;
    if (volume != volume_) {
        volume_ = volume;
        // Reset before asking, so a new volume whose file system cannot be learnt never keeps the
        // previous volume's step.
        step_ = kUnit;
        const OwnedHandle root(OpenForQuery(volume));
        wchar_t system[MAX_PATH + 1];
        if (root.Valid() &&
            GetVolumeInformationByHandleW(root.Get(), nullptr, 0, nullptr, nullptr, nullptr, system, MAX_PATH + 1)) {
            const std::wstring name = system;
            // The "FAT" prefix takes FAT and FAT32 (2 s); "exFAT" begins otherwise and needs its
            // own test (10 ms).
            if (name.compare(0, 3, L"FAT") == 0) step_ = 2'000'000'000;
            if (name == L"exFAT") step_ = 10'000'000;
        }
    }
    return step_;
}

bool ListedDirectory::Describe(const std::string& path, ListedDirectory::Entry& entry) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    // Size and time are joined from two 32-bit halves: high 1 and low 5 give 4294967301.
    entry = Entry{data.dwFileAttributes, (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
                  (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime};
    return true;
}

const ListedDirectory::Entry* ListedDirectory::Find(const std::string& path) {
    const std::string dir = ExtractFilePath(path, Rules());
    // dir_ starts as a lone NUL, which no directory equals, so the first call always lists.
    if (dir != dir_) Read(dir);
    const std::string name = path.substr(dir.size());
    const auto found = entries_.find(Folded(name));
    if (found == entries_.end()) return nullptr;
    for (const Listed& listed : found->second) {
        if (listed.name == name) return &listed.entry;
    }
    // No exact match: only a single fold-alike answers; several leave the choice unknown, so null.
    return found->second.size() == 1 ? &found->second.front().entry : nullptr;
}

void ListedDirectory::Read(const std::string& dir) {
    dir_ = dir;
    entries_.clear();
    // A new directory needs its own time step, asked again by Step; the listing just read is
    // fresh.
    step_ = 0;
    fresh_ = true;
    const std::string pattern = dir + "*";
    // One wide unit per ANSI byte at most, plus the terminator.
    std::wstring widePattern(pattern.size() + 1, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, pattern.c_str(), -1, widePattern.data(), static_cast<int>(widePattern.size())) ==
        0) {
        return;
    }
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(widePattern.c_str(), &data);
    // With no listing the entries stay empty but dir_ is set, so this directory is not listed
    // again until another is asked for.
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const Entry entry{
            data.dwFileAttributes, (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
            (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime};
        std::string name = AnsiName(data.cFileName);
        // Names that fold alike share one key.
        entries_[Folded(name)].push_back(Listed{std::move(name), entry});
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

}  // namespace platform::os
