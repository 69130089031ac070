// Cutting the process's command line into arguments, and the switch test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/path_text.h"

namespace platform {

// The arguments of a command line, program name skipped. Bytes 1 to 32
// separate arguments; a double quote opens a run up to the next one (or the
// end) whose bytes all belong to the argument, and the quotes go; the
// backslash escapes nothing. "" on its own is an empty argument that keeps
// its place. The line is stepped by characters, so a trail byte is never a
// blank or a quote. A zero byte ends the line.
std::vector<std::string> SplitCommandLine(std::string_view line, const LeadBytes& leadBytes);

// Argument n (1-based) of arguments, the empty text when there are fewer.
std::string ArgumentAt(const std::vector<std::string>& arguments, int n);

using SameTextFn = bool (*)(std::string_view a, std::string_view b);

// True when some argument is one of prefixes followed by nothing but letter,
// compared by sameText.
bool HasSwitch(const std::vector<std::string>& arguments, char letter, std::string_view prefixes,
               SameTextFn sameText);

}  // namespace platform
