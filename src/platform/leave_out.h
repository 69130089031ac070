// Leaving source entries out by pattern: one matcher for every system, with
// letter case compared as the system's copy compares names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/path_text.h"

namespace platform {

// A text with letter case folded as the system compares names; null where
// names compare exactly.
using FoldFn = std::string (*)(std::string_view text);

// Whether pattern matches name, both free of delimiters: `*` matches any run
// of characters, `?` one character, `[...]` one character of a set (`a-z` a
// range of character codes, `!` first negates it, `]` first is itself), and
// every other character itself; an unclosed `[` is itself. Both texts are
// stepped by characters, so a double-byte character is one character.
bool NameMatches(std::string_view pattern, std::string_view name, const LeadBytes& leadBytes);

// A set of patterns, each matching the entries of the source tree that it
// leaves out. A pattern without a delimiter (one at its end aside) matches an
// entry's name at any depth; one with a delimiter elsewhere matches the
// entry's path below the source root, level by level (a delimiter at its
// start only anchors it there); a delimiter at its end restricts it to
// directories. No wildcard matches a delimiter.
class LeaveOut {
public:
    LeaveOut() = default;
    LeaveOut(const std::vector<std::string>& patterns, const PathRules& rules, FoldFn fold);

    bool Empty() const { return patterns_.empty(); }
    // Whether the entry name in dir is left out; dir is the path of its
    // directory below the source root: empty at the top, else ending with
    // the delimiter.
    bool Excludes(std::string_view dir, std::string_view name, bool directory) const;

private:
    // A level of a pattern, folded, with the single-byte characters that a
    // name must begin and end with to match it, where it fixes them (else 0):
    // most names fail there at once.
    struct Level {
        std::string text;
        char first = 0;
        char last = 0;
    };
    struct Pattern {
        std::vector<Level> levels;  // one a level of the path
        bool anchored = false;      // matches the path from the root
        bool directoriesOnly = false;
    };
    Level LevelOf(std::string text) const;
    bool LevelMatches(const Level& level, std::string_view name) const;
    bool PathMatches(const Pattern& pattern, std::string_view dir, std::string_view name) const;

    std::vector<Pattern> patterns_;
    PathRules rules_;
    FoldFn fold_ = nullptr;
};

// The patterns of an exclude file, one a line: a CR ending a line is not
// part of it, and lines that are blank (spaces and tabs at most) or begin
// with `#` are passed over.
std::vector<std::string> PatternsOfFile(std::string_view contents);

}  // namespace platform
