// New names on Win32, checked against a system that would make them as others.
#include "platform/win32/new_names.h"

#include <windows.h>

#include <string>

#include "platform/os.h"
#include "platform/path_text.h"

namespace platform::os {

namespace {

// The longest name in UTF-8 that every system keeps as given.
constexpr int kKeptBytes = 255;

// text in UTF-16.
std::wstring WideOf(const std::string& text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// The last component of path, in UTF-8.
int Utf8LengthOfName(const std::string& path) {
    const std::string name = ExtractFileName(path, Rules());
    // One byte of any code page is at most three in UTF-8.
    if (name.size() * 3 <= kKeptBytes) return static_cast<int>(name.size());
    const std::wstring wide = WideOf(name);
    return WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
}

// Whether the directory lists the entry at path under the name path gives
// (in any letter case: a file standing there keeps its own).
bool ListedAsNamed(const std::string& path) {
    const std::wstring wide = WideOf(path);
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(wide.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    const std::size_t start = wide.find_last_of(L'\\') + 1;
    return CompareStringOrdinal(wide.c_str() + start, -1, data.cFileName, -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

bool NameKept(const std::string& path) {
    const std::string name = EndsWithDelimiter(path, Rules()) ? path.substr(0, path.size() - 1) : path;
    if (Utf8LengthOfName(name) <= kKeptBytes) return true;
    // What stands under the name is found by it.
    if (ListedAsNamed(name)) return true;
    const HANDLE probe = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        // Taken, though nothing stands under the name: another entry's name.
        if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const bool kept = ListedAsNamed(name);
    CloseHandle(probe);
    SetLastError(kept ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE);
    return kept;
}

}  // namespace platform::os
