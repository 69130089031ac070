// New names on Win32: made as given, or not at all.
#pragma once

#include <string>

namespace platform::os {

// Whether a new entry made at path would get that very name. Some systems
// (an emulator over a unix file system) cut a new name to the 255 bytes a
// unix name holds in UTF-8, so that it would be made, or put in place, as
// another name, perhaps another file's. Only a name that long is asked
// about: made as an empty file that vanishes when closed, and looked up by
// its name meanwhile. False with the reason in LastError:
// ERROR_FILENAME_EXCED_RANGE where the system would keep another name.
bool NameKept(const std::string& path);

}  // namespace platform::os
