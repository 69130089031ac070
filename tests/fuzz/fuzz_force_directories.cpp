// The directory-creation walk over an in-memory set of directories.
//
// Input: one byte for the lead-byte table (and its ranges), one byte for the
// path rules, the requested path up to a zero byte, then one byte for each
// prefix of the path that ends before a delimiter byte (and for the path
// itself): 1 makes it an existing directory, 2 a directory whose creation is
// refused. The remaining bytes, split at zero bytes, are more existing
// directories.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/failures.h"
#include "platform/force_directories.h"
#include "platform/path_text.h"

namespace {

using platform::PathRules;

bool IsDotName(std::string_view name) { return name == "." || name == ".."; }

struct FakeFileSystem {
    const PathRules* rules = nullptr;
    bool wild = false;
    std::string request;
    std::set<std::string> directories;
    std::set<std::string> refused;
    std::vector<bool> delimiterChar;    // by index into request
    std::vector<std::string> attempts;  // every creation asked for, in order
    bool refusal = false;
    std::size_t calls = 0;
    std::size_t callLimit = 0;

    platform::DirectoryOps Ops() { return platform::DirectoryOps{&Exists, &Create, this}; }

    // Where request holds a delimiter that is a character of its own. The
    // paths walked are prefixes of request, whose characters they share.
    void FindDelimiters() {
        delimiterChar.assign(request.size(), false);
        for (const std::size_t start : fuzz::CharStarts(request, rules->leadBytes)) {
            delimiterChar[start] = request[start] == rules->delimiter &&
                                   platform::CharLength(request, start, rules->leadBytes) == 1;
        }
    }

    static bool Exists(const std::string& path, void* context) {
        auto& fs = *static_cast<FakeFileSystem*>(context);
        FUZZ_CHECK(++fs.calls <= fs.callLimit);
        return fs.directories.count(path) != 0;
    }

    static bool Create(const std::string& path, void* context) {
        auto& fs = *static_cast<FakeFileSystem*>(context);
        FUZZ_CHECK(++fs.calls <= fs.callLimit);
        // The walk asks only for what it found missing.
        FUZZ_CHECK(fs.directories.count(path) == 0);
        if (!fs.wild) fs.CheckCreation(path);
        fs.attempts.push_back(path);
        if (fs.refused.count(path) != 0) {
            fs.refusal = true;
            return false;
        }
        fs.directories.insert(path);
        return true;
    }

    // A level of the request, never a root or a dot name, and never before
    // the level it lives in.
    void CheckCreation(const std::string& path) const {
        const PathRules& r = *rules;
        FUZZ_CHECK(request.compare(0, path.size(), path) == 0);
        FUZZ_CHECK(path.size() == request.size() || delimiterChar[path.size()]);
        FUZZ_CHECK(!platform::EndsWithDelimiter(path, r));
        FUZZ_CHECK(path.size() > platform::RootLength(path, r));
        const std::string name = platform::ExtractFileName(path, r);
        FUZZ_CHECK(!name.empty() && !IsDotName(name));
        // Below two leading delimiters come a server and a share, neither
        // of which is made: a directory there has a fourth delimiter.
        if (delimiterChar.size() >= 2 && delimiterChar[0] && delimiterChar[1]) {
            std::size_t delimiters = 0;
            for (std::size_t i = 0; i < path.size(); ++i) delimiters += delimiterChar[i] ? 1 : 0;
            FUZZ_CHECK(delimiters >= 4);
        }

        // Outermost first: each creation extends the one before it.
        if (!attempts.empty()) {
            const std::string& previous = attempts.back();
            FUZZ_CHECK(previous.size() < path.size() && path.compare(0, previous.size(), previous) == 0);
        }

        // The level this one lives in is there by now, unless it is a root.
        // A colon after the root makes a name a drive of its own, where the
        // walk stops; such paths are left out.
        const std::size_t root = platform::RootLength(path, r);
        if (r.drivePrefixes && path.find(':', root) != std::string::npos) return;
        std::string_view outer = path;
        while (true) {
            std::size_t end = outer.size();
            do {
                --end;
            } while (end > 0 && !delimiterChar[end]);
            if (end == 0) return;
            outer = outer.substr(0, end);
            if (outer.size() <= root) return;
            if (platform::EndsWithDelimiter(outer, r)) continue;
            if (IsDotName(platform::ExtractFileName(outer, r))) continue;
            FUZZ_CHECK(directories.count(std::string(outer)) != 0);
            return;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    const fuzz::LeadTable table = fuzz::ReadLeadTable(in);
    const PathRules rules = fuzz::ReadRules(in, table.leadBytes);
    const std::string_view request = in.UntilZero();

    FakeFileSystem fs;
    fs.rules = &rules;
    fs.wild = table.wild;
    fs.request = std::string(request);
    fs.FindDelimiters();
    // At most one look and one creation per level, and no level is shorter
    // than a byte.
    fs.callLimit = 2 * (request.size() + 1);

    std::set<std::string> prefixes;
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (request[i] == rules.delimiter) prefixes.insert(std::string(request.substr(0, i)));
    }
    prefixes.insert(std::string(request));
    for (const std::string& prefix : prefixes) {
        switch (in.Byte() % 4) {
            case 1: fs.directories.insert(prefix); break;
            case 2: fs.refused.insert(prefix); break;
            default: break;
        }
    }
    while (!in.Empty()) fs.directories.insert(std::string(in.UntilZero()));
    const std::set<std::string> before = fs.directories;

    const std::size_t root = platform::RootLength(request, rules);
    FUZZ_CHECK(root <= request.size());

    bool result = false;
    try {
        result = platform::ForceDirectories(request, rules, fs.Ops());
        FUZZ_CHECK(!request.empty());
    } catch (const platform::EInOutError& e) {
        FUZZ_CHECK(request.empty() && e.ErrorCode == 3 && e.Message() == "Unable to create directory");
        FUZZ_CHECK(fs.calls == 0);
        return 0;
    } catch (...) {
        FUZZ_CHECK(false);
    }

    // False exactly when a creation was refused; the levels made stay.
    FUZZ_CHECK(result == !fs.refusal);
    for (const std::string& directory : before) FUZZ_CHECK(fs.directories.count(directory) != 0);
    if (!result) return 0;

    // After a walk that went through, a second one finds everything there.
    const std::size_t attemptsBefore = fs.attempts.size();
    fs.calls = 0;
    FUZZ_CHECK(platform::ForceDirectories(request, rules, fs.Ops()));
    FUZZ_CHECK(fs.attempts.size() == attemptsBefore);

    if (table.wild) return 0;
    // The requested directory itself exists, unless it is a root, a dot
    // name, or a name ending in a drive colon, none of which is made.
    std::string_view directory = request;
    while (platform::EndsWithDelimiter(directory, rules)) directory.remove_suffix(1);
    const std::string name = platform::ExtractFileName(directory, rules);
    if (directory.size() > root && !name.empty() && !IsDotName(name)) {
        FUZZ_CHECK(fs.directories.count(std::string(directory)) != 0);
    }
    return 0;
}
