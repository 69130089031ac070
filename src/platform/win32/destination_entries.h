// A destination directory's entries as the Win32 mirror meets them: listed
// in name order, each name with whether the copy could have matched it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace platform::os {

// An entry of a destination directory as its listing gives it.
struct Named {
    std::string name;
    DWORD attributes = 0;
    bool faithful = true;  // the name in the code page is the name itself
};

inline bool operator<(const Named& a, const Named& b) { return a.name < b.name; }

// A directory itself: a reparse point is removed as itself, never entered.
inline bool PlainDirectory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The entries of dir (ending with the delimiter) in name order, or of the
// one entry only; 0 (none where dir is gone) or the system's code.
int ListNamed(const std::string& dir, const std::string& only, std::vector<Named>& entries);

// The copy's refusal of an entry's name at dir (123, 206), or 0: it could
// not have matched it, and removing it by that name might remove another.
int NameRefusal(const std::string& dir, const Named& entry);

// NameRefusal, and for a dot-directory, which the scan passes over and so
// is never removed, the code of the directory that holds it (145).
int Refusal(const std::string& dir, const Named& entry);

}  // namespace platform::os
