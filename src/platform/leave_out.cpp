#include "platform/leave_out.h"

#include <cstdint>

namespace platform {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The code of the character at i, length bytes long: a double-byte
// character's two bytes as one number, so that ranges order them.
std::uint32_t CodeAt(std::string_view text, std::size_t i, std::size_t length) {
    std::uint32_t code = static_cast<unsigned char>(text[i]);
    if (length == 2) code = code << 8 | static_cast<unsigned char>(text[i + 1]);
    return code;
}

bool IsByte(std::string_view text, std::size_t i, char byte, const LeadBytes& leadBytes) {
    return i < text.size() && text[i] == byte && CharLength(text, i, leadBytes) == 1;
}

// What a set "[...]" made of a character: whether it matched, and the
// index just past its "]"; kNone there when the set is never closed (the
// "[" is then a character of its own).
struct SetMatch {
    bool matched = false;
    std::size_t end = kNone;
};

// The set that opens at pattern[open] ("["), against the character code.
SetMatch MatchSet(std::string_view pattern, std::size_t open, std::uint32_t code, const LeadBytes& leadBytes) {
    std::size_t i = open + 1;
    const bool negated = IsByte(pattern, i, '!', leadBytes);
    if (negated) ++i;
    bool matched = false;
    // A "]" first in the set is a member, not its end.
    const std::size_t membersFrom = i;
    while (i < pattern.size()) {
        if (i != membersFrom && IsByte(pattern, i, ']', leadBytes)) return SetMatch{matched != negated, i + 1};
        const std::size_t length = CharLength(pattern, i, leadBytes);
        const std::uint32_t low = CodeAt(pattern, i, length);
        i += length;
        std::uint32_t high = low;
        // "a-z"; a "-" before the closing "]" is itself.
        if (IsByte(pattern, i, '-', leadBytes) && i + 1 < pattern.size() && !IsByte(pattern, i + 1, ']', leadBytes)) {
            const std::size_t highLength = CharLength(pattern, i + 1, leadBytes);
            high = CodeAt(pattern, i + 1, highLength);
            i += 1 + highLength;
        }
        if (low <= code && code <= high) matched = true;
    }
    return SetMatch{};
}

// Whether pattern[p] (one character long) matches name[n] (nameLength
// long), and the index in the pattern past it.
bool CharMatches(std::string_view pattern, std::size_t p, std::string_view name, std::size_t n, std::size_t nameLength,
                 const LeadBytes& leadBytes, std::size_t& next) {
    const std::size_t length = CharLength(pattern, p, leadBytes);
    next = p + length;
    if (length == 1 && pattern[p] == '?') return true;
    if (length == 1 && pattern[p] == '[') {
        const SetMatch set = MatchSet(pattern, p, CodeAt(name, n, nameLength), leadBytes);
        if (set.end != kNone) {
            next = set.end;
            return set.matched;
        }
    }
    return length == nameLength && pattern.compare(p, length, name, n, nameLength) == 0;
}

// The levels of path, split at each delimiter character.
std::vector<std::string> Levels(std::string_view path, const PathRules& rules) {
    std::vector<std::string> levels(1);
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t length = CharLength(path, i, rules.leadBytes);
        if (length == 1 && path[i] == rules.delimiter) {
            levels.emplace_back();
        } else {
            levels.back().append(path, i, length);
        }
        i += length;
    }
    return levels;
}

}  // namespace

bool NameMatches(std::string_view pattern, std::string_view name, const LeadBytes& leadBytes) {
    std::size_t p = 0;
    std::size_t n = 0;
    // The last "*" met: where the pattern goes on after it, and where in
    // the name its run ends so far. On a mismatch the run grows by one
    // character; an earlier "*" never needs to grow instead.
    std::size_t afterStar = kNone;
    std::size_t starEnd = 0;
    while (n < name.size()) {
        const std::size_t nameLength = CharLength(name, n, leadBytes);
        if (IsByte(pattern, p, '*', leadBytes)) {
            afterStar = ++p;
            starEnd = n;
            continue;
        }
        std::size_t next = 0;
        if (p < pattern.size() && CharMatches(pattern, p, name, n, nameLength, leadBytes, next)) {
            p = next;
            n += nameLength;
            continue;
        }
        if (afterStar == kNone) return false;
        p = afterStar;
        starEnd += CharLength(name, starEnd, leadBytes);
        n = starEnd;
    }
    while (IsByte(pattern, p, '*', leadBytes)) ++p;
    return p == pattern.size();
}

LeaveOut::LeaveOut(const std::vector<std::string>& patterns, const PathRules& rules, FoldFn fold)
    : rules_(rules), fold_(fold) {
    for (const std::string& text : patterns) {
        std::string folded = fold_ != nullptr ? fold_(text) : text;
        Pattern pattern;
        pattern.directoriesOnly = EndsWithDelimiter(folded, rules_);
        if (pattern.directoriesOnly) folded.pop_back();
        std::vector<std::string> levels = Levels(folded, rules_);
        // "/build" is "build" at the top only.
        if (levels.size() > 1 && levels.front().empty()) {
            levels.erase(levels.begin());
            pattern.anchored = true;
        }
        pattern.anchored = pattern.anchored || levels.size() > 1;
        for (std::string& level : levels) pattern.levels.push_back(LevelOf(std::move(level)));
        patterns_.push_back(std::move(pattern));
    }
}

bool LeaveOut::Excludes(std::string_view dir, std::string_view name, bool directory) const {
    if (patterns_.empty()) return false;
    // Each text folded once, the directory only for a pattern that needs it.
    std::string foldedName;
    std::string foldedDir;
    bool dirFolded = fold_ == nullptr;
    if (fold_ != nullptr) {
        foldedName = fold_(name);
        name = foldedName;
    }
    for (const Pattern& pattern : patterns_) {
        if (pattern.directoriesOnly && !directory) continue;
        if (!pattern.anchored) {
            if (LevelMatches(pattern.levels.front(), name)) return true;
            continue;
        }
        if (!dirFolded) {
            foldedDir = fold_(dir);
            dir = foldedDir;
            dirFolded = true;
        }
        if (PathMatches(pattern, dir, name)) return true;
    }
    return false;
}

bool LeaveOut::PathMatches(const Pattern& pattern, std::string_view dir, std::string_view name) const {
    // dir ends with the delimiter, or is empty: each delimiter ends a level.
    std::size_t level = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < dir.size();) {
        const std::size_t length = CharLength(dir, i, rules_.leadBytes);
        if (length == 1 && dir[i] == rules_.delimiter) {
            if (level + 1 >= pattern.levels.size() ||
                !LevelMatches(pattern.levels[level], dir.substr(start, i - start))) {
                return false;
            }
            ++level;
            start = i + 1;
        }
        i += length;
    }
    return level + 1 == pattern.levels.size() && LevelMatches(pattern.levels[level], name);
}

LeaveOut::Level LeaveOut::LevelOf(std::string text) const {
    const auto literal = [&](std::size_t i) {
        const char c = text[i];
        return CharLength(text, i, rules_.leadBytes) == 1 && c != '*' && c != '?' && c != '[' && c != ']' ? c : '\0';
    };
    Level level;
    if (!text.empty()) {
        level.first = literal(0);
        std::size_t lastStart = 0;
        for (std::size_t i = 0; i < text.size(); i += CharLength(text, i, rules_.leadBytes)) lastStart = i;
        level.last = literal(lastStart);
    }
    level.text = std::move(text);
    return level;
}

bool LeaveOut::LevelMatches(const Level& level, std::string_view name) const {
    if (level.first != '\0' && (name.empty() || name.front() != level.first)) return false;
    if (level.last != '\0' && (name.empty() || name.back() != level.last)) return false;
    return NameMatches(level.text, name, rules_.leadBytes);
}

std::vector<std::string> PatternsOfFile(std::string_view contents) {
    std::vector<std::string> patterns;
    while (!contents.empty()) {
        const std::size_t end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        contents.remove_prefix(end == kNone ? contents.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == kNone || line.front() == '#') continue;
        patterns.emplace_back(line);
    }
    return patterns;
}

}  // namespace platform
