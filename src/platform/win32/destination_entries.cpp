// A destination directory's entries as the Win32 mirror meets them.
#include "platform/win32/destination_entries.h"

#include <algorithm>

#include "platform/os.h"
#include "platform/win32/handles.h"
#include "platform/win32/listing.h"

namespace platform::os {

int ListNamed(const std::string& dir, const std::string& only, std::vector<Named>& entries) {
    const std::string pattern = dir + (only.empty() ? std::string("*") : only);
    std::wstring wide(pattern.size() + 1, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, pattern.c_str(), -1, wide.data(), static_cast<int>(wide.size())) == 0) {
        return static_cast<int>(GetLastError());
    }
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(wide.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : static_cast<int>(error);
    }
    for (bool more = true; more; more = FindNextFileW(find, &data) != 0) {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        Named entry{AnsiName(data.cFileName), data.dwFileAttributes, true};
        // Back in wide characters, a name the code page lacks comes out as
        // another: the copy never had this one.
        std::wstring back(entry.name.size() + 1, L'\0');
        const int length =
            MultiByteToWideChar(CP_ACP, 0, entry.name.c_str(), -1, back.data(), static_cast<int>(back.size()));
        entry.faithful = !entry.name.empty() && length > 0 && std::wstring_view(back.c_str()) == name;
        entries.push_back(std::move(entry));
    }
    const DWORD error = GetLastError();
    FindClose(find);
    std::sort(entries.begin(), entries.end());
    return error == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(error);
}

// A trailing dot or space, a device name, a character the code page lacks
// (under Wine "a." is "a"); the length that counts is the full path's,
// which the copy hands over.
int NameRefusal(const std::string& dir, const Named& entry) {
    if (!entry.faithful || NameErrorCode(entry.name) != 0) return ERROR_INVALID_NAME;
    const std::size_t full = FullPathOf(dir).size();
    return full == 0 || full + entry.name.size() >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : 0;
}

int Refusal(const std::string& dir, const Named& entry) {
    if (PlainDirectory(entry.attributes) && entry.name.front() == '.') return ERROR_DIR_NOT_EMPTY;
    return NameRefusal(dir, entry);
}

}  // namespace platform::os
