/*
 * Splits, tests and maps path texts as bytes while stepping one character at a time with
 * CharLength, so a trail byte equal to the delimiter is never taken for one. DirectoryPartLength
 * serves ExtractFilePath and ExtractFileName, AnsiPos serves HasDelimiter, and RestBelow serves
 * IsAtOrBelow and ResolvesAsNamed after one trailing delimiter is dropped.
 */
#include "platform/path_text.h"

namespace platform {

PathRules SlashPathRules() {
    PathRules rules;
    rules.delimiter = '/';
    // leadBytes keeps its all-false table, so every character is one byte long.
    rules.drivePrefixes = false;
    return rules;
}

namespace {

// Index just past the last delimiter (or drive colon) of path, 0 when none.
std::size_t DirectoryPartLength(std::string_view path, const PathRules& rules) {
    std::size_t end = 0;
    // Jumping over trail bytes keeps them from matching; "dir/file" gives 4, so the path part is
    // "dir/" and the name "file", and with drives "C:x" gives 2.
    for (std::size_t i = 0; i < path.size(); i += CharLength(path, i, rules.leadBytes)) {
        const char c = path[i];
        if (c == rules.delimiter || (rules.drivePrefixes && c == ':')) end = i + 1;
    }
    return end;
}

}  // namespace

std::size_t AnsiPos(std::string_view pattern, std::string_view text, const LeadBytes& leadBytes) {
    // Returning early here also keeps lastStart below from wrapping around.
    if (pattern.empty() || pattern.size() > text.size()) return 0;
    const std::size_t lastStart = text.size() - pattern.size();
    // A match that would start on a trail byte is never tried, because i only lands on character
    // starts.
    for (std::size_t i = 0; i <= lastStart; i += CharLength(text, i, leadBytes)) {
        if (text.compare(i, pattern.size(), pattern) == 0) return i + 1;
    }
    return 0;
}

bool HasDelimiter(std::string_view text, const PathRules& rules) {
    return AnsiPos(std::string_view(&rules.delimiter, 1), text, rules.leadBytes) != 0;
}

bool EndsWithDelimiter(std::string_view text, const PathRules& rules) {
    std::size_t last = text.size();
    // last ends as the start of the final character; for empty text it stays at size and the test
    // below fails.
    for (std::size_t i = 0; i < text.size(); i += CharLength(text, i, rules.leadBytes)) last = i;
    // The length check rejects a final two-byte character whose trail byte equals the delimiter.
    return last < text.size() && text.size() - last == 1 && text[last] == rules.delimiter;
}

std::string IncludeTrailingBackslash(std::string_view text, const PathRules& rules) {
    std::string result(text);
    if (!EndsWithDelimiter(text, rules)) result += rules.delimiter;
    return result;
}

std::string ExtractFilePath(std::string_view path, const PathRules& rules) {
    return std::string(path.substr(0, DirectoryPartLength(path, rules)));
}

std::string ExtractFileName(std::string_view path, const PathRules& rules) {
    return std::string(path.substr(DirectoryPartLength(path, rules)));
}

std::string MapToDestination(std::string_view entry, std::string_view sourceRoot,
                             std::string_view destRoot) {
    std::string destination;
    // A sourceRoot longer than entry leaves rest empty; "/s/a/b" with roots "/s/" and "/d/" maps
    // to "/d/a/b".
    const std::string_view rest = entry.substr(sourceRoot.size() <= entry.size() ? sourceRoot.size() : entry.size());
    destination.reserve(destRoot.size() + rest.size());
    destination += destRoot;
    destination += rest;
    return destination;
}

namespace {

std::string_view WithoutTrailingDelimiter(std::string_view path, const PathRules& rules) {
    // Only one delimiter goes, so "a//" becomes "a/".
    return EndsWithDelimiter(path, rules) ? path.substr(0, path.size() - 1) : path;
}

// What path holds after root, starting with its delimiter; false when path
// is neither root nor below it. A root that path continues inside one of its
// characters (a lead byte whose trail byte follows) is no match.
bool RestBelow(std::string_view path, std::string_view root, const PathRules& rules, std::string_view& rest) {
    if (root.empty()) return false;
    path = WithoutTrailingDelimiter(path, rules);
    root = WithoutTrailingDelimiter(root, rules);  // empty for the top of the tree
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    std::size_t i = 0;
    while (i < root.size()) i += CharLength(path, i, rules.leadBytes);
    if (i != root.size()) return false;
    rest = path.substr(root.size());
    // Requiring a delimiter next keeps "/ab" from counting as below "/a".
    return rest.empty() || rest.front() == rules.delimiter;
}

}  // namespace

bool IsAtOrBelow(std::string_view path, std::string_view root, const PathRules& rules) {
    std::string_view rest;
    return RestBelow(path, root, rules, rest);
}

bool ResolvesAsNamed(std::string_view fullPath, std::string_view fullRoot, std::string_view finalPath,
                     std::string_view finalRoot, const PathRules& rules) {
    std::string_view rest;
    if (!RestBelow(fullPath, fullRoot, rules, rest)) return false;
    finalPath = WithoutTrailingDelimiter(finalPath, rules);
    finalRoot = WithoutTrailingDelimiter(finalRoot, rules);
    // With fullRoot "/r/" and fullPath "/r/x", rest is "/x", so finalRoot "/m/r" needs finalPath
    // "/m/r/x" exactly.
    return finalPath.size() == finalRoot.size() + rest.size() && finalPath.compare(0, finalRoot.size(), finalRoot) == 0 &&
           finalPath.compare(finalRoot.size(), rest.size(), rest) == 0;
}

}  // namespace platform
