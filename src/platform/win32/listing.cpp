// Directory listing on Win32: every entry the system lists, names in the
// ANSI code page without look-alikes, and the names its path rules change.
#include <windows.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/os.h"
#include "platform/win32/listing.h"
#include "platform/win32/source_directories.h"

namespace platform::os {

const int kEndOfListing = ERROR_NO_MORE_FILES;

class Listing {
public:
    // handle is INVALID_HANDLE_VALUE for a directory without entries.
    Listing(HANDLE handle, const WIN32_FIND_DATAW& first) : handle_(handle), pending_(first) {}
    ~Listing() {
        if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // The next entry's data, or the reason there is none.
    int Next(WIN32_FIND_DATAW& data) {
        if (handle_ == INVALID_HANDLE_VALUE) return kEndOfListing;
        if (hasPending_) {
            hasPending_ = false;
            data = pending_;
            return 0;
        }
        return FindNextFileW(handle_, &data) ? 0 : static_cast<int>(GetLastError());
    }

private:
    HANDLE handle_;
    WIN32_FIND_DATAW pending_;  // FindFirstFileW's entry
    bool hasPending_ = true;
};

void ListingCloser::operator()(Listing* listing) const { delete listing; }

namespace {

// Every directory the scan listed, by file index: one question per
// directory, paid only by the scan.
std::map<std::uint64_t, std::vector<std::string>> g_sourceDirectories;

// Names the system takes for devices in any directory, with or without an
// extension: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9.
bool IsDeviceName(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && (base.back() == ' ' || base.back() == ':')) base.pop_back();
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

void NoteSourceDirectory(const std::string& dir) {
    const HANDLE handle = CreateFileA(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;  // its listing will tell
    std::uint64_t index = 0;
    if (IndexOf(handle, index)) g_sourceDirectories[index].push_back(dir);
    CloseHandle(handle);
}

const std::vector<std::string>* ListedSourceDirectories(std::uint64_t index) {
    const auto found = g_sourceDirectories.find(index);
    return found != g_sourceDirectories.end() ? &found->second : nullptr;
}

void ForgetSourceDirectories() { g_sourceDirectories.clear(); }

// The name in the ANSI code page, with the code page's default character for
// every character it lacks. The system's ANSI listing would put a look-alike
// there instead (a-macron becomes a), which may be the name of another file,
// so that one would be copied twice and this one never. Sized to the name: a
// buffer of a fixed size would be a length limit of the program's own (a
// UTF-8 code page takes three bytes for many characters, and the system's
// ANSI listing gives such a name back empty).
std::string AnsiName(const wchar_t* name) {
    char buffer[MAX_PATH * 2 + 2];
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    int length = WideCharToMultiByte(CP_ACP, flags, name, -1, buffer, sizeof buffer, nullptr, nullptr);
    // Code pages without look-alikes (UTF-8) take no flags.
    if (length == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        length = WideCharToMultiByte(CP_ACP, flags, name, -1, buffer, sizeof buffer, nullptr, nullptr);
    }
    if (length > 0) return std::string(buffer, static_cast<std::size_t>(length - 1));
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::string();
    length = WideCharToMultiByte(CP_ACP, flags, name, -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(std::max(length, 1)), '\0');
    length = WideCharToMultiByte(CP_ACP, flags, name, -1, ansi.data(), length, nullptr, nullptr);
    ansi.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return ansi;
}

// Listed through the wide functions only to see each name's real characters.
// Only the scan lists, and only the source.
ListingPtr OpenListing(const std::string& dir, int& error) {
    NoteSourceDirectory(dir);
    const std::string pattern = dir + "*.*";
    std::wstring widePattern(pattern.size() + 1, L'\0');
    const int wideLength =
        MultiByteToWideChar(CP_ACP, 0, pattern.c_str(), -1, widePattern.data(), static_cast<int>(widePattern.size()));
    if (wideLength == 0) {
        error = static_cast<int>(GetLastError());
        return nullptr;
    }
    WIN32_FIND_DATAW data{};
    const HANDLE handle = FindFirstFileW(widePattern.c_str(), &data);
    if (handle != INVALID_HANDLE_VALUE) return ListingPtr(new Listing(handle, data));
    error = static_cast<int>(GetLastError());
    // "Nothing matches" is also the answer for a directory that vanished;
    // only one that still stands is empty (a drive's root has no dots).
    if (error == ERROR_FILE_NOT_FOUND) {
        widePattern.resize(static_cast<std::size_t>(wideLength) - 1 - 3);  // without "*.*"
        const DWORD attributes = GetFileAttributesW(widePattern.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return ListingPtr(new Listing(INVALID_HANDLE_VALUE, data));
        }
    }
    return nullptr;
}

int NextEntry(Listing& listing, std::uint32_t& attributes, std::string& name) {
    WIN32_FIND_DATAW data;
    const int result = listing.Next(data);
    if (result != 0) return result;
    attributes = data.dwFileAttributes;
    name = AnsiName(data.cFileName);
    // An empty name would pass for the directory itself: a name the system
    // cannot convert ends the listing with its reason instead.
    if (name.empty() && data.cFileName[0] != L'\0') {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? static_cast<int>(error) : ERROR_INVALID_NAME;
    }
    return 0;
}

// A trailing dot or space is dropped by the path rules, so "a." would be read
// and written as "a", another file's name; a device name opens the device.
// A name holding a delimiter (a backslash or slash in a name an emulator
// lists from a file system that allows them) would be read and written as a
// path below another directory.
int NameErrorCode(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return 0;
    if (HasDelimiter(name, Rules()) || name.find('/') != std::string_view::npos) return ERROR_INVALID_NAME;
    const char last = name.back();
    return last == '.' || last == ' ' || IsDeviceName(name) ? ERROR_INVALID_NAME : 0;
}

}  // namespace platform::os
