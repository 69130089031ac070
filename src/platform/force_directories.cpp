#include "platform/force_directories.h"

#include "platform/failures.h"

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
    const std::string_view directory = WithoutTrailingDelimiters(path, rules);
    const std::size_t root = RootLength(directory, rules);
    if (directory.size() <= root) return true;

    const std::string parent = ExtractFilePath(directory, rules);
    // A name ending in a colon (a drive of another form) is its own parent.
    if (parent.size() == directory.size()) return true;
    const auto parentReady = [&] { return parent.size() <= root || ForceDirectories(parent, rules, ops); };
    if (IsDotName(ExtractFileName(directory, rules))) return parentReady();
    const std::string target(directory);
    if (ops.exists(target, ops.context)) return true;
    return parentReady() && ops.create(target, ops.context);
}

}  // namespace platform
