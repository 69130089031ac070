// Path texts as byte strings in the system's ANSI code page.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Which bytes begin a double-byte character, fixed once at start-up.
struct LeadBytes {
    std::array<bool, 256> lead{};
    bool IsLead(char byte) const { return lead[static_cast<unsigned char>(byte)]; }
};

// How the system writes paths.
struct PathRules {
    LeadBytes leadBytes;
    char delimiter = '\\';
    bool drivePrefixes = true;  // "C:" ends a path prefix
};

// The rules of systems whose paths use the slash, without drives or
// double-byte characters.
PathRules SlashPathRules();

// Length of the character starting at index i: a lead byte takes the byte
// after it along, unless it is the last byte of the text.
inline std::size_t CharLength(std::string_view text, std::size_t i, const LeadBytes& leadBytes) {
    return leadBytes.IsLead(text[i]) && i + 1 < text.size() && text[i + 1] != '\0' ? 2 : 1;
}

// 1-based position of the first occurrence of pattern in text that begins on
// a character boundary; 0 when there is none or pattern is empty.
std::size_t AnsiPos(std::string_view pattern, std::string_view text, const LeadBytes& leadBytes);

bool HasDelimiter(std::string_view text, const PathRules& rules);

// Whether the last character of text is the delimiter (not a trail byte).
bool EndsWithDelimiter(std::string_view text, const PathRules& rules);

// text with one delimiter appended unless it already ends with one.
std::string IncludeTrailingBackslash(std::string_view text, const PathRules& rules);

// Leading part of path up to and including its last delimiter (or drive
// colon); empty when there is none.
std::string ExtractFilePath(std::string_view path, const PathRules& rules);

// Part of path after its last delimiter (or drive colon).
std::string ExtractFileName(std::string_view path, const PathRules& rules);

// Destination of a listed file: destRoot followed by the rest of the entry
// after sourceRoot. Every entry begins with sourceRoot byte for byte, because
// the scan builds entries by appending to it.
std::string MapToDestination(std::string_view entry, std::string_view sourceRoot,
                             std::string_view destRoot);

// Whether path is root or lies below it, compared byte for byte (fold letter
// case first where the system ignores it); a trailing delimiter on either
// does not count.
bool IsAtOrBelow(std::string_view path, std::string_view root, const PathRules& rules);

// Whether a directory below a root is the one its name says, with no link on
// the way: its final path (the system's, every link resolved) is the root's
// final path followed by what its full path holds after the root's full path.
// The root itself is taken as given, links and all.
bool ResolvesAsNamed(std::string_view fullPath, std::string_view fullRoot, std::string_view finalPath,
                     std::string_view finalRoot, const PathRules& rules);

}  // namespace platform
