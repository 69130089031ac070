// What the Win32 listing shares with the update check, which lists the
// destination's directories too: names as the wide functions give them,
// converted once, the same way.
#pragma once

#include <string>

namespace platform::os {

// name in the ANSI code page without look-alikes (a character the code page
// lacks becomes its default character), whatever its length; empty only
// where the system cannot convert it.
std::string AnsiName(const wchar_t* name);

}  // namespace platform::os
