// The file copier the engine calls, on a real file system: a copy under a
// new name, one that replaces, the names it refuses and why, and what a
// failure leaves: the tree exactly as it was, no temporary name, nothing
// outside the destination, the source unchanged. The rows here hold on
// every system; each system adds its own (file_copier_*.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file_copier_cases.h"
#include "platform/force_directories.h"
#include "platform/os.h"
#include "platform/path_text.h"

namespace fs = std::filesystem;
namespace os = platform::os;

namespace copier_cases {

namespace {

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(unreadable)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Long contents by size and hash, so that a failed comparison prints short.
std::string Summarized(const std::string& contents) {
    if (contents.size() <= 64) return "\"" + contents + "\"";
    std::uint64_t hash = 14695981039346656037u;
    for (const char c : contents) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    return std::to_string(contents.size()) + " bytes, hash " + std::to_string(hash);
}

std::string Describe(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    std::ostringstream text;
    switch (status.type()) {
        case fs::file_type::directory: return "directory";
        case fs::file_type::symlink: return "link to " + fs::read_symlink(path).string();
        case fs::file_type::regular:
            text << "file, mode " << std::oct << static_cast<unsigned>(status.permissions()) << std::dec << ", time "
                 << fs::last_write_time(path).time_since_epoch().count() << ", " << Summarized(Contents(path));
            return text.str();
        default: return "something else";
    }
}

}  // namespace

Tree::Tree() {
    std::random_device random;
    do {
        base_ = fs::temp_directory_path() / ("zarn-copier-" + std::to_string(random()));
    } while (!fs::create_directory(base_));
    MakeDirectory("src");
    MakeDirectory("dst");
}

Tree::~Tree() {
    std::error_code ignored;
    // Read-only files go too.
    for (auto entry = fs::recursive_directory_iterator(base_, ignored); entry != fs::recursive_directory_iterator();
         entry.increment(ignored)) {
        if (entry->is_regular_file(ignored)) {
            fs::permissions(entry->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(base_, ignored);
}

std::string Tree::Path(std::string_view relative) const {
    if (!relative.empty() && relative.front() == '/') return std::string(relative);
    fs::path path = base_ / fs::path(relative);
    return path.make_preferred().string();
}

void Tree::Write(std::string_view relative, std::string_view contents) {
    const fs::path path = Path(relative);
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path));
    fs::last_write_time(path, now - std::chrono::hours(24 * 400));
}

void Tree::MakeDirectory(std::string_view relative) { fs::create_directories(Path(relative)); }

void Tree::MakeReadOnly(std::string_view relative) {
    fs::permissions(Path(relative), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

Tree::Snapshot Tree::Take() const {
    Snapshot snapshot;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(base_)) {
        std::string relative = entry.path().lexically_relative(base_).generic_string();
        if (entry.is_directory() && !entry.is_symlink()) relative += "/";
        snapshot[relative] = Describe(entry.path());
    }
    return snapshot;
}

namespace {

int ReportFault(const char* className, const std::string& message, const void*) {
    std::fprintf(stderr, "%s: %s\n", className, message.c_str());
    return 1;
}

// The copier is made after the system's start-up, as in the program.
class Copier : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool started = [] {
            char program[] = "zarncopy";
            char source[] = "src";
            char destination[] = "dst";
            char* argv[] = {program, source, destination, nullptr};
            os::StartUp(3, argv, ReportFault);
            return true;
        }();
        (void)started;
    }

    // Tells the layer the tree's roots, as the driver does before the scan.
    static void SetRoots(const Tree& tree) {
        const platform::PathRules& rules = os::Rules();
        os::SetRoots(platform::IncludeTrailingBackslash(tree.Path("src"), rules),
                     platform::IncludeTrailingBackslash(tree.Path("dst"), rules));
    }

    // Runs one row: the copy's result and code, and the whole tree after it
    // against the tree before, changed at the target alone and only by a
    // copy that worked, to what stands at the source.
    static void Run(const Row& row) {
        SCOPED_TRACE(row.label);
        Tree tree;
        SetRoots(tree);
        if (row.arrange) row.arrange(tree);
        os::FileCopier copier;
        for (const auto& [source, target] : row.earlier) {
            ASSERT_TRUE(copier.Copy(tree.Path(source), tree.Path(target), false)) << os::LastError();
        }
        const Tree::Snapshot before = tree.Take();
        bool copied = false;
        int error = 0;
        {
            const std::shared_ptr<void> held = row.whileCopying ? row.whileCopying(tree) : nullptr;
            copied = copier.Copy(tree.Path(row.source), tree.Path(row.target), row.failIfExists);
            if (!copied) error = os::LastError();
        }
        EXPECT_EQ(copied, row.code == 0);
        EXPECT_EQ(error, row.code);
        Tree::Snapshot after = before;
        if (row.code == 0) after[row.target] = before.at(row.source);
        EXPECT_EQ(tree.Take(), after);
        if (row.check) row.check(tree);
    }
};

const std::string kAlpha = "alpha";

// Longer than any buffer the copier reads through, and no stretch of it like another.
std::string LargeContents() {
    std::string contents;
    std::minstd_rand bytes(7);
    for (std::size_t i = 0; i < (1u << 20) + 3; ++i) contents.push_back(static_cast<char>(bytes() >> 8));
    return contents;
}

std::vector<Row> SharedRows() {
    const Codes& codes = SystemCodes();
    const auto alpha = [](Tree& tree) { tree.Write("src/a", kAlpha); };
    const auto alphaAndAt = [](std::string old) {
        return [old](Tree& tree) {
            tree.Write("src/a", kAlpha);
            tree.Write("dst/a", old);
        };
    };
    return {
        {.label = "a new name", .arrange = alpha, .source = "src/a", .target = "dst/a"},
        {.label = "a new name in a directory that stands",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/d/b", "bravo");
                 tree.MakeDirectory("dst/d");
             },
         .source = "src/d/b",
         .target = "dst/d/b"},
        {.label = "an empty file",
         .arrange = [](Tree& tree) { tree.Write("src/empty", ""); },
         .source = "src/empty",
         .target = "dst/empty"},
        {.label = "a file larger than a buffer",
         .arrange = [](Tree& tree) { tree.Write("src/large", LargeContents()); },
         .source = "src/large",
         .target = "dst/large"},
        {.label = "a read-only source arrives read-only",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/a", kAlpha);
                 tree.MakeReadOnly("src/a");
             },
         .source = "src/a",
         .target = "dst/a"},
        {.label = "a longer file at the name is replaced whole",
         .arrange = alphaAndAt("the old contents, longer than the new"),
         .source = "src/a",
         .target = "dst/a"},
        {.label = "a taken name, for a copy that may not replace",
         .arrange = alphaAndAt("old"),
         .source = "src/a",
         .target = "dst/a",
         .code = codes.nameTaken,
         .failIfExists = true},
        {.label = "a name this copier wrote is not written again",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/first", "written first");
                 tree.Write("src/a", kAlpha);
             },
         .source = "src/a",
         .target = "dst/a",
         .code = codes.writtenThisRun,
         .earlier = {{"src/first", "dst/a"}}},
        {.label = "a directory at the name stays",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/a", kAlpha);
                 tree.Write("dst/a/inside", "kept");
             },
         .source = "src/a",
         .target = "dst/a",
         .code = codes.directoryAtName},
        {.label = "a read-only file at the name",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/a", kAlpha);
                 tree.Write("dst/a", "old");
                 tree.MakeReadOnly("dst/a");
             },
         .source = "src/a",
         .target = "dst/a",
         .code = codes.readOnlyAtName},
        {.label = "a directory as the source",
         .arrange = [](Tree& tree) { tree.Write("src/d/x", "x"); },
         .source = "src/d",
         .target = "dst/d",
         .code = codes.sourceIsDirectory},
        {.label = "a missing source", .source = "src/missing", .target = "dst/missing", .code = codes.noSource},
        {.label = "a missing target directory",
         .arrange = alpha,
         .source = "src/a",
         .target = "dst/missing/a",
         .code = codes.noTargetDirectory},
    };
}

TEST_F(Copier, RowsOfBothSystems) {
    for (const Row& row : SharedRows()) Run(row);
}

TEST_F(Copier, RowsOfThisSystem) {
    for (const Row& row : SystemRows()) Run(row);
}

bool ExistsForWalk(const std::string& path, void*) { return os::DirectoryExists(path); }
bool CreateForWalk(const std::string& path, void*) { return os::MakeDirectory(path); }

// The pass's plan: whatever the copier prepares ahead takes effect only as
// the pass asks for it, in its turn; when the plan ends, whatever was not
// asked for has left nothing. Files in many directories, names taken among
// them, and an entry the plan does not give.
TEST_F(Copier, APlanLeavesOnlyWhatWasAskedFor) {
    constexpr std::size_t kDirectories = 40;
    constexpr std::size_t kFilesEach = 6;
    constexpr std::size_t kEntries = kDirectories * kFilesEach;
    constexpr std::size_t kNotGiven = 100;
    for (const std::size_t stop : {kEntries, std::size_t{0}, std::size_t{1}, std::size_t{137}}) {
        SCOPED_TRACE(testing::Message() << "the pass stops before entry " << stop);
        Tree tree;
        SetRoots(tree);
        std::vector<std::pair<std::string, std::string>> entries;  // relative
        for (std::size_t d = 0; d < kDirectories; ++d) {
            for (std::size_t f = 0; f < kFilesEach; ++f) {
                std::string name = "d";  // built up piece by piece: GCC 12 sees a false overlap in "d" + ...
                name += std::to_string(d) + "/f" + std::to_string(f);
                tree.Write("src/" + name, name);
                entries.emplace_back("src/" + name, "dst/" + name);
            }
        }
        for (const std::size_t taken : {std::size_t{3}, std::size_t{150}, std::size_t{151}}) {
            tree.Write(entries[taken].second, "an older copy");
        }
        std::vector<std::pair<std::string, std::string>> paths;
        for (const auto& [source, target] : entries) paths.emplace_back(tree.Path(source), tree.Path(target));
        Tree::Snapshot expected = tree.Take();

        os::FileCopier copier;
        copier.Plan(paths.size(), [&paths](std::size_t i, std::string& source, std::string& target) {
            if (i == kNotGiven) return false;
            source = paths[i].first;
            target = paths[i].second;
            return true;
        });
        const platform::PathRules& rules = os::Rules();
        for (std::size_t i = 0; i < stop; ++i) {
            if (i == kNotGiven) continue;
            copier.Reached(i);
            // As in the pass, the copy alone tells: a worker may make the
            // directory between the walk's test and its creation.
            const std::string directory = platform::ExtractFilePath(paths[i].second, rules);
            platform::ForceDirectories(directory, rules, platform::DirectoryOps{ExistsForWalk, CreateForWalk});
            ASSERT_TRUE(copier.Copy(paths[i].first, paths[i].second, false)) << i << ": " << os::LastError();
            const std::string& target = entries[i].second;
            expected[target.substr(0, target.rfind('/') + 1)] = "directory";
            expected[target] = expected.at(entries[i].first);
        }
        copier.EndPlan();
        EXPECT_EQ(tree.Take(), expected);
    }
}

// The update check may read a directory's entries once for all its files,
// but time passes with a copy: a source file that changes after the run
// copied another file beside it is never found up to date from what was
// read before. Its twin, unchanged, still is.
TEST_F(Copier, AFileChangedAfterACopyBesideItIsNotFoundUpToDate) {
    Tree tree;
    SetRoots(tree);
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const char* name : {"a", "b", "c"}) {
        for (const char* root : {"src/", "dst/"}) {
            const std::string path = std::string(root) + name;
            tree.Write(path, kAlpha);
            std::filesystem::last_write_time(tree.Path(path), when);
        }
    }
    tree.Write("src/new", "new");
    os::FileCopier copier;
    EXPECT_TRUE(copier.UpToDate(tree.Path("src/a"), tree.Path("dst/a")));
    ASSERT_TRUE(copier.Copy(tree.Path("src/new"), tree.Path("dst/new"), false)) << os::LastError();
    tree.Write("src/b", kAlpha + ", changed while the run goes on");
    std::filesystem::last_write_time(tree.Path("src/b"), when);
    EXPECT_FALSE(copier.UpToDate(tree.Path("src/b"), tree.Path("dst/b")));
    EXPECT_TRUE(copier.UpToDate(tree.Path("src/c"), tree.Path("dst/c")));
}

}  // namespace

}  // namespace copier_cases
