#include "platform/force_directories.h"

#include "platform/failures.h"

#include <vector>

namespace platform {

namespace {

bool IsDelimiter(char c, const PathRules& rules) { return c == rules.delimiter; }

// Index of the next delimiter at or after i (stepping by characters), or size.
std::size_t NextDelimiter(std::string_view path, std::size_t i, const PathRules& rules) {
    while (i < path.size() && !IsDelimiter(path[i], rules)) i += CharLength(path, i, rules.leadBytes);
    return i;
}

// path without its trailing delimiters, but never shorter than its root.
std::string_view WithoutTrailingDelimiters(std::string_view path, const PathRules& rules) {
    const std::size_t root = RootLength(path, rules);
    while (path.size() > root && EndsWithDelimiter(path, rules)) path.remove_suffix(1);
    return path;
}

bool IsDotName(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

std::size_t RootLength(std::string_view path, const PathRules& rules) {
    const auto delimiterAt = [&](std::size_t i) { return i < path.size() && IsDelimiter(path[i], rules); };
    if (delimiterAt(0) && delimiterAt(1)) {
        // \\server\share, with its delimiter when present
        const std::size_t serverEnd = NextDelimiter(path, 2, rules);
        if (serverEnd == path.size()) return path.size();
        const std::size_t shareEnd = NextDelimiter(path, serverEnd + 1, rules);
        return delimiterAt(shareEnd) ? shareEnd + 1 : shareEnd;
    }
    if (delimiterAt(0)) return 1;
    if (rules.drivePrefixes && path.size() >= 2 && path[1] == ':' && !rules.leadBytes.IsLead(path[0])) {
        return delimiterAt(2) ? 3 : 2;
    }
    return 0;
}

bool ForceDirectories(std::string_view path, const PathRules& rules, const DirectoryOps& ops) {
    if (path.empty()) throw EInOutError(kIoInvalidFilename, "Unable to create directory");
    // Walks up to the first level that exists, then creates the rest
    // downwards: a loop, not recursion, as a path may have thousands of
    // levels. Every level is a prefix of path, so only its length is kept.
    std::vector<std::size_t> missing;
    std::string_view directory = WithoutTrailingDelimiters(path, rules);
    while (true) {
        const std::size_t root = RootLength(directory, rules);
        if (directory.size() <= root) break;
        const std::size_t parentLength = ExtractFilePath(directory, rules).size();
        // A name ending in a colon (a drive of another form) is its own parent.
        if (parentLength == directory.size()) break;
        if (!IsDotName(ExtractFileName(directory, rules))) {
            if (ops.exists(std::string(directory), ops.context)) break;
            missing.push_back(directory.size());
        }
        if (parentLength <= root) break;
        directory = WithoutTrailingDelimiters(directory.substr(0, parentLength), rules);
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (!ops.create(std::string(path.substr(0, *level)), ops.context)) return false;
    }
    return true;
}

}  // namespace platform
