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

// Equal but for the letter case of ASCII letters.
bool SameTextAscii(std::string_view a, std::string_view b);

// True when some argument is one of prefixes followed by nothing but letter,
// compared by sameText.
bool HasSwitch(const std::vector<std::string>& arguments, char letter, std::string_view prefixes, SameTextFn sameText);

// The value of each argument that is one of prefixes, letter (compared by
// sameText) and a colon, followed by the value ("/X:*.tmp"), in order;
// empty values included.
std::vector<std::string> SwitchValues(const std::vector<std::string>& arguments, char letter, std::string_view prefixes,
                                      SameTextFn sameText);
// The same for a switch named by a word ("/MAXDEL:5").
std::vector<std::string> SwitchValues(const std::vector<std::string>& arguments, std::string_view name,
                                      std::string_view prefixes, SameTextFn sameText);

// How a system's users write a command line for this program.
struct CommandLineStyle {
    std::string_view programName;      // the executable's file name
    std::string_view switchPrefixes;   // each starts a switch; the first is shown
    std::string_view usageArgument;    // asks for the usage text
    std::string_view versionArgument;  // asks for the version; empty where none
    // Options anywhere and exactly two operands (options.h), DEST always the
    // destination itself; otherwise switches anywhere, the first two
    // arguments the directories, and DEST without a delimiter the program's
    // own directory.
    bool posixOptions = false;
};

// What a command line asks for: a copy, or the usage text or the version;
// or nothing, because it was refused.
enum class Request { Copy, Usage, Version, Refused };

// Usage or Version only when the one and only argument is exactly the
// style's spelling of that request (a usage spelling that starts with a
// switch prefix, with any of the prefixes); any other list is a copy, so
// that no existing caller's copy changes.
Request RequestOf(const std::vector<std::string>& arguments, const CommandLineStyle& style);

}  // namespace platform
