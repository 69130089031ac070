// Names in messages as the system's own tools quote them: pasted into a
// shell, a quoted name is the name again, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// name in single quotes; bytes a terminal would not show as a character (a
// control byte, a byte of no UTF-8 character) written as $'\n' or $'\377'
// between them, and a single quote as '\''. A name whose only special
// character is a single quote is written in double quotes instead: "it's".
std::string ShellQuoted(std::string_view name);

}  // namespace platform
