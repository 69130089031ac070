// The driver, the scan and the copy pass over an in-memory system: which
// entries are tried and in what order, stop or continue, the counts, the
// report lines, refused entries in their place, and the driver's early exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/summary.h"
#include "fake_os.h"

namespace {

std::string Report(int code, const std::string& source, const std::string& destination) {
    return "EOSError: System Error.  Code: " + std::to_string(code) + ".\nText of error " + std::to_string(code) +
           "\n  " + source + "\n  " + destination + "\n";
}

std::string Summary(int copied, int errors) {
    return std::to_string(copied) + " files copied; " + std::to_string(errors) + " errors.\n";
}

std::string Summary(int copied, int upToDate, int errors) {
    return std::to_string(copied) + " files copied; " + std::to_string(upToDate) + " up to date; " +
           std::to_string(errors) + " errors.\n";
}

// A file of the given contents and modification time.
void AddFile(const std::string& path, const std::string& contents, long long time) {
    fake::Add(path, contents).time = time;
}

// A source beside a destination of an earlier run: one file as it was, one
// touched since, one grown at the same time, one new; a directory where a
// file belongs; and a refused file between them.
void UpdatedTree() {
    AddFile("/src/same", "S", 10);
    AddFile("/src/sub/touched", "T", 20);
    AddFile("/src/sub/grown", "GG", 30);
    AddFile("/src/sub/new", "N", 40);
    AddFile("/src/taken", "D", 50);
    fake::Add("/src/refused").copyError = fake::kAccessDenied;
    AddFile("/src/zlast", "Z", 60);
    AddFile("/dst/same", "s", 10);  // contents are not read
    AddFile("/dst/sub/touched", "T", 21);
    AddFile("/dst/sub/grown", "G", 30);
    fake::Add("/dst/taken/");
    AddFile("/dst/zlast", "Z", 60);
}

// What the pass told the copier against what it asked of it: a pass that ran
// gave one plan and ended it; each copy it asked for was of the entry it had
// just said it reached, with the pair the plan gave for that entry; it went
// through the plan's entries in order and, when nothing failed, all of them.
// Entries refused by the scan are neither planned nor reached; an entry
// whose directory could not be made is reached, and asked for only where
// the copy reports that failure.
void CheckPlanAgainstCopies(int exitCode) {
    const fake::System& system = fake::Current();
    const bool passRan = system.output.ends_with(" errors.\n");  // the summary line
    ASSERT_EQ(system.plans.size(), passRan ? 1u : 0u);
    if (!passRan) {
        EXPECT_TRUE(system.asked.empty());
        return;
    }
    const fake::Plan& plan = system.plans.front();
    EXPECT_TRUE(plan.ended);
    std::vector<std::size_t> reachedAndAsked;
    for (const std::size_t entry : plan.reached) {
        const bool failedBefore = system.directoryFailuresReported &&
            std::find(plan.directoryFailedAt.begin(), plan.directoryFailedAt.end(), entry) != plan.directoryFailedAt.end();
        if (!failedBefore) reachedAndAsked.push_back(entry);
    }
    // With the update switch an entry found up to date is reached and not
    // asked for either: the copies are of entries reached, in order.
    if (system.checked.empty()) {
        EXPECT_EQ(reachedAndAsked, system.askedAt);
    } else {
        EXPECT_TRUE(std::includes(reachedAndAsked.begin(), reachedAndAsked.end(), system.askedAt.begin(),
                                  system.askedAt.end()));
    }
    ASSERT_LE(plan.reached.size(), plan.given.size());
    const std::vector<std::size_t> firstGiven(plan.given.begin(),
                                              plan.given.begin() + static_cast<std::ptrdiff_t>(plan.reached.size()));
    EXPECT_EQ(plan.reached, firstGiven);
    for (std::size_t k = 0; k < system.asked.size(); ++k) {
        const auto pair = plan.pairs.find(system.askedAt[k]);
        ASSERT_NE(pair, plan.pairs.end()) << "copy " << k << " of an entry not in the plan";
        EXPECT_EQ(pair->second.source, system.asked[k].source);
        EXPECT_EQ(pair->second.target, system.asked[k].target);
    }
    if (exitCode == 0) {
        EXPECT_EQ(plan.reached.size(), plan.given.size());
    }
}

// A source with a file before and after a subdirectory, and one deeper.
void PlainTree() {
    fake::Add("/src/a", "A");
    fake::Add("/src/sub/b", "B");
    fake::Add("/src/sub/deeper/c", "C");
    fake::Add("/src/d", "D");
    fake::Add("/src/.hidden/e", "in a dot-directory");
}

// Two files the system refuses to copy, with good files around them.
void TwoRefusals() {
    fake::Add("/src/a", "A");
    fake::Add("/src/b").copyError = fake::kAccessDenied;
    fake::Add("/src/c", "C");
    fake::Add("/src/d").copyError = 32;
    fake::Add("/src/e", "E");
}

// Files and directories for leave-out patterns, among them a directory
// that cannot be listed.
void LeaveOutTree() {
    fake::Add("/src/a.txt", "A");
    fake::Add("/src/a.tmp", "T");
    fake::Add("/src/B.TMP", "T");
    fake::Add("/src/build/x", "X");
    fake::Add("/src/gen/z", "Z");
    fake::Add("/src/locked/").listError = fake::kAccessDenied;
    fake::Add("/src/locked/y", "never listed");
    fake::Add("/src/sub/b.tmp", "T");
    fake::Add("/src/sub/build", "a file");
    fake::Add("/src/sub/gen/w", "W");
}

struct Case {
    const char* label;
    std::function<void()> tree;
    std::vector<std::string> arguments;
    std::string output;
    int exitCode;
    std::vector<std::string> copies;  // targets, in the order they were written
};

const std::vector<Case> kCases = {
    {"no arguments: the early exit, nothing printed", PlainTree, {}, "", 0, {}},
    {"an empty first argument is no source", PlainTree, {"", "/dst/", "-S"}, "", 0, {}},
    {"a missing source lists nothing", PlainTree, {"/nosuch", "/dst/", "-S"}, Summary(0, 0), 0, {}},
    {"without S: the top only", PlainTree, {"/src", "/dst/"}, Summary(2, 0), 0, {"/dst/a", "/dst/d"}},
    {"with S: depth first, in listing order, dot-directories left out",
     PlainTree,
     {"/src", "/dst/", "-S"},
     Summary(4, 0),
     0,
     {"/dst/a", "/dst/sub/b", "/dst/sub/deeper/c", "/dst/d"}},
    {"a second argument without a delimiter means the program's directory",
     PlainTree,
     {"/src", "dst"},
     Summary(2, 0),
     0,
     {"/bin/a", "/bin/d"}},
    {"without C: the pass stops at the first failure",
     TwoRefusals,
     {"/src", "/dst/"},
     Report(5, "/src/b", "/dst/b") + Summary(1, 1),
     1,
     {"/dst/a"}},
    {"with C: every failure reported, every other file copied",
     TwoRefusals,
     {"/src", "/dst/", "-C"},
     Report(5, "/src/b", "/dst/b") + Report(32, "/src/d", "/dst/d") + Summary(3, 2),
     1,
     {"/dst/a", "/dst/c", "/dst/e"}},
    {"a directory that cannot be made is reported through its file's copy",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/sub/b", "B");
         fake::Add("/src/z", "Z");
         fake::Current().refusedDirectories["/dst/sub/"] = fake::kAccessDenied;
     },
     {"/src", "/dst/", "-S", "-C"},
     Report(fake::kPathNotFound, "/src/sub/b", "/dst/sub/b") + Summary(2, 1),
     1,
     {"/dst/a", "/dst/z"}},
    {"where the system reports it, a directory that cannot be made is reported with its own reason, for each file",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/sub/b", "B");
         fake::Add("/src/sub/c", "C");
         fake::Add("/src/z", "Z");
         fake::Current().refusedDirectories["/dst/sub/"] = fake::kAccessDenied;
         fake::Current().directoryFailuresReported = true;
     },
     {"/src", "/dst/", "-S", "-C"},
     Report(fake::kAccessDenied, "/src/sub/b", "/dst/sub/b") + Report(fake::kAccessDenied, "/src/sub/c", "/dst/sub/c") +
         Summary(2, 2),
     1,
     {"/dst/a", "/dst/z"}},
    {"where the system reports it, a directory that cannot be made stops the pass without C",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/sub/b", "B");
         fake::Add("/src/z", "Z");
         fake::Current().refusedDirectories["/dst/sub/"] = 28;
         fake::Current().directoryFailuresReported = true;
     },
     {"/src", "/dst/", "-S"},
     Report(28, "/src/sub/b", "/dst/sub/b") + Summary(1, 1),
     1,
     {"/dst/a"}},
    {"a directory that cannot be listed is reported where its files would be",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/locked/").listError = fake::kAccessDenied;
         fake::Add("/src/locked/x", "never listed");
         fake::Add("/src/z", "Z");
     },
     {"/src", "/dst/", "-S", "-C"},
     Report(5, "/src/locked/", "/dst/locked/") + Summary(2, 1),
     1,
     {"/dst/a", "/dst/z"}},
    {"without C the pass stops at a directory that cannot be listed",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/locked/").listError = fake::kAccessDenied;
         fake::Add("/src/z", "Z");
     },
     {"/src", "/dst/", "-S"},
     Report(5, "/src/locked/", "/dst/locked/") + Summary(1, 1),
     1,
     {"/dst/a"}},
    {"without S a directory is not listed, so it cannot fail",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/locked/").listError = fake::kAccessDenied;
     },
     {"/src", "/dst/"},
     Summary(1, 0),
     0,
     {"/dst/a"}},
    {"the source itself cannot be listed",
     [] {
         fake::Add("/src/a", "A");
         fake::Current().nodes["/src/"].listError = fake::kAccessDenied;
     },
     {"/src", "/dst/", "-S", "-C"},
     Report(5, "/src/", "/dst/") + Summary(0, 1),
     1,
     {}},
    {"a name pattern leaves files out at any depth, uncounted; a directory left out is not listed, so it cannot fail",
     LeaveOutTree,
     {"/src", "/dst/", "-S", "-X:*.tmp", "-X:locked"},
     Summary(6, 0),
     0,
     {"/dst/a.txt", "/dst/B.TMP", "/dst/build/x", "/dst/gen/z", "/dst/sub/build", "/dst/sub/gen/w"}},
    {"a trailing delimiter leaves out directories only; a path pattern matches from the source root",
     LeaveOutTree,
     {"/src", "/dst/", "-S", "-X:build/", "-X:sub/gen", "-X:locked/"},
     Summary(6, 0),
     0,
     {"/dst/a.txt", "/dst/a.tmp", "/dst/B.TMP", "/dst/gen/z", "/dst/sub/b.tmp", "/dst/sub/build"}},
    {"without S a pattern still leaves out files of the top",
     LeaveOutTree,
     {"/src", "/dst/", "-X:a.*"},
     Summary(1, 0),
     0,
     {"/dst/B.TMP"}},
    {"a name the system would report is not reported when a pattern leaves it out; -X alone is no pattern",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/odd!", "refused by name");
         fake::Add("/src/sub!/b", "in a directory refused by name");
         fake::Add("/src/z", "Z");
     },
     {"/src", "/dst/", "-S", "-X", "-X:*!"},
     Summary(2, 0),
     0,
     {"/dst/a", "/dst/z"}},
    {"an empty leave-out pattern refuses the command line: exit code 1, nothing copied",
     LeaveOutTree,
     {"/src", "/dst/", "-S", "-X:*.tmp", "-X:"},
     "[stderr]zarncopy: -X: needs a pattern (try 'zarncopy --help')\n",
     1,
     {}},
    {"memory that runs out for one file is reported in its place",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/b").copyError = fake::kOutOfMemory;
         fake::Add("/src/c", "C");
     },
     {"/src", "/dst/", "-C"},
     "EOutOfMemory: Out of memory\n  /src/b\n  /dst/b\n" + Summary(2, 1),
     1,
     {"/dst/a", "/dst/c"}},
    {"names the system would change are refused in their place, files and directories",
     [] {
         fake::Add("/src/a", "A");
         fake::Add("/src/b!", "B");
         fake::Add("/src/d!/x", "in a directory that is never listed");
         fake::Add("/src/sub/y", "Y");
         fake::Add("/src/sub/z!", "Z");
     },
     {"/src", "/dst/", "-S", "-C"},
     Report(123, "/src/b!", "/dst/b!") + Report(123, "/src/d!/", "/dst/d!/") +
         Report(123, "/src/sub/z!", "/dst/sub/z!") + Summary(2, 3),
     1,
     {"/dst/a", "/dst/sub/y"}},
    {"with U: files of the same size and time are left, every other one copied or reported as without it",
     UpdatedTree,
     {"/src", "/dst/", "-S", "-C", "-U"},
     Report(fake::kAccessDenied, "/src/taken", "/dst/taken") +
         Report(fake::kAccessDenied, "/src/refused", "/dst/refused") + Summary(3, 2, 2),
     1,
     {"/dst/sub/touched", "/dst/sub/grown", "/dst/sub/new"}},
    {"with U and without C: the pass stops at the first failure, up-to-date files counted before it",
     UpdatedTree,
     {"/src", "/dst/", "-S", "-U"},
     Report(fake::kAccessDenied, "/src/taken", "/dst/taken") + Summary(3, 1, 1),
     1,
     {"/dst/sub/touched", "/dst/sub/grown", "/dst/sub/new"}},
    {"with U on a fresh destination: everything copied, the summary in its longer form",
     PlainTree,
     {"/src", "/dst/", "-S", "-U"},
     Summary(4, 0, 0),
     0,
     {"/dst/a", "/dst/sub/b", "/dst/sub/deeper/c", "/dst/d"}},
};

TEST(CopyPass, CaseTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        fake::Reset();
        c.tree();
        EXPECT_EQ(fake::Run(c.arguments), c.exitCode);
        EXPECT_EQ(fake::Current().output, c.output);
        EXPECT_EQ(fake::Current().copies, c.copies);
        for (const std::string& target : c.copies) {
            // Each copy holds its own source's contents.
            const std::string source = "/src/" + target.substr(5);  // after "/dst/" or "/bin/"
            EXPECT_EQ(fake::Current().nodes[target].contents, fake::Current().nodes[source].contents) << target;
        }
        CheckPlanAgainstCopies(c.exitCode);
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The tree as a comparable value: each path with its contents and time.
std::vector<std::string> TreeState() {
    std::vector<std::string> state;
    for (const auto& [path, node] : fake::Current().nodes) {
        state.push_back(path + "=" + node.contents + "@" + std::to_string(node.time));
    }
    return state;
}

// Whether every line of part stands in whole, in the same order.
bool InOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    auto next = whole.begin();
    for (const std::string& line : part) {
        next = std::find(next, whole.end(), line);
        if (next == whole.end()) return false;
        ++next;
    }
    return true;
}

// The dry run against the real run on every row that has both directories:
// it changes nothing, lists exactly the copies the real run asks for (all
// of them where the real run goes on after a failure, else those it asks
// for first), reports only what the real run reports, in the same order,
// and counts as it does, in its own words.
TEST(CopyPass, DryRunDecidesAsTheRealRun) {
    for (const Case& c : kCases) {
        if (c.arguments.size() < 2) continue;  // a switch added would be a directory
        SCOPED_TRACE(c.label);
        fake::Reset();
        c.tree();
        const std::vector<std::string> before = TreeState();
        std::vector<std::string> dryArguments = c.arguments;
        dryArguments.push_back("-L");
        const int dryExit = fake::Run(dryArguments);
        EXPECT_EQ(TreeState(), before);
        EXPECT_TRUE(fake::Current().asked.empty());
        const std::vector<std::string> dryLines = Lines(fake::Current().output);

        fake::Reset();
        c.tree();
        EXPECT_EQ(fake::Run(c.arguments), c.exitCode);
        const std::vector<std::string> realLines = Lines(fake::Current().output);
        if (!fake::Current().output.ends_with(" errors.\n")) {  // an early exit: the same for both
            EXPECT_EQ(dryLines, realLines);
            continue;
        }
        std::vector<std::string> listed;
        std::vector<std::string> reports;
        for (std::size_t k = 0; k + 1 < dryLines.size(); ++k) {
            const std::string& line = dryLines[k];
            (line.starts_with("would copy ") ? listed : reports).push_back(line);
        }
        // Each of the real run's copies, in order, and where it met no
        // failure but those the scan found, nothing else.
        std::vector<std::string> asked;
        for (const fake::CopyPair& pair : fake::Current().asked) {
            asked.push_back("would copy " + pair.source + " -> " + pair.target);
        }
        EXPECT_TRUE(InOrderWithin(asked, listed));
        if (c.exitCode == 0) {
            EXPECT_EQ(listed, asked);
        }
        EXPECT_TRUE(InOrderWithin(reports, realLines));
        EXPECT_EQ(dryExit, reports.empty() ? 0 : 1);
        // The summary in the dry run's words: where the real run went
        // through the whole list, as many found up to date.
        const std::string& realSummary = realLines.back();
        const std::string& dry = dryLines.back();
        const std::string head = std::to_string(listed.size()) + " files to copy; ";
        const std::string tail = std::to_string(reports.size() / 4) + " errors.";
        EXPECT_TRUE(dry.starts_with(head) && dry.ends_with(tail)) << dry;
        const bool whole = c.exitCode == 0 || std::count(c.arguments.begin(), c.arguments.end(), "-C") != 0;
        if (!whole) continue;
        std::string upToDate;
        if (const std::size_t at = realSummary.find(" up to date; "); at != std::string::npos) {
            const std::size_t from = realSummary.find("; ") + 2;
            upToDate = realSummary.substr(from, at + 13 - from);
        }
        EXPECT_EQ(dry, head + upToDate + tail);
    }
}

// One order of counts for every run; a middle count only where its switch
// was given, and a dry run's words never say anything was done.
TEST(CopyPass, SummaryLine) {
    using zarnCopyBase::RunCounts;
    struct Row {
        RunCounts counts;
        bool dryRun;
        std::string line;
    };
    const std::vector<Row> rows = {
        {{12, std::nullopt, std::nullopt, 1}, false, "12 files copied; 1 errors."},
        {{3, 9, std::nullopt, 0}, false, "3 files copied; 9 up to date; 0 errors."},
        {{3, 9, 2, 1}, false, "3 files copied; 9 up to date; 2 removed; 1 errors."},
        {{3, std::nullopt, 2, 0}, false, "3 files copied; 2 removed; 0 errors."},
        {{12, std::nullopt, std::nullopt, 0}, true, "12 files to copy; 0 errors."},
        {{0, 9, 2, 1}, true, "0 files to copy; 9 up to date; 2 to remove; 1 errors."},
    };
    for (const Row& row : rows) EXPECT_EQ(zarnCopyBase::SummaryLine(row.counts, row.dryRun), row.line);
}

TEST(CopyPass, AnUnchangedTreeIsOnlyAskedAbout) {
    fake::Reset();
    AddFile("/src/a", "A", 1);
    AddFile("/src/sub/b", "B", 2);
    AddFile("/src/sub/deeper/c", "C", 3);
    ASSERT_EQ(fake::Run({"/src", "/dst/", "-S"}), 0);
    fake::Current().copies.clear();  // the earlier run's
    fake::Current().directoryTests = 0;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-U"}), 0);
    EXPECT_EQ(fake::Current().output, Summary(0, 3, 0));
    EXPECT_TRUE(fake::Current().copies.empty());
    EXPECT_EQ(fake::Current().checked, (std::vector<std::string>{"/dst/a", "/dst/sub/b", "/dst/sub/deeper/c"}));
    // No destination directory was looked for, let alone made: the one
    // test is the source root's.
    EXPECT_EQ(fake::Current().directoryTests, 1u);
}

TEST(CopyPass, LeaveOutComparesLetterCaseAsTheSystemDoes) {
    for (const bool folds : {false, true}) {
        SCOPED_TRACE(folds ? "names folded" : "names exact");
        fake::Reset();
        fake::Current().foldsLetterCase = folds;
        LeaveOutTree();
        EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-C", "-X:*.tmp", "-X:LOCKED", "-X:Sub/Gen"}), folds ? 0 : 1);
        const std::vector<std::string> folded = {"/dst/a.txt", "/dst/build/x", "/dst/gen/z", "/dst/sub/build"};
        const std::vector<std::string> exact = {"/dst/a.txt", "/dst/B.TMP",     "/dst/build/x",
                                                "/dst/gen/z", "/dst/sub/build", "/dst/sub/gen/w"};
        EXPECT_EQ(fake::Current().copies, folds ? folded : exact);
    }
}

TEST(CopyPass, DestinationDirectoryIsAskedAboutOnceForItsFiles) {
    fake::Reset();
    for (int i = 0; i < 200; ++i) fake::Add("/src/sub/f" + std::to_string(i), "x");
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S"}), 0);
    EXPECT_EQ(fake::Current().output, Summary(200, 0));
    // The source test, and the walk for the first file of the directory.
    EXPECT_LE(fake::Current().directoryTests, 6u);
}

TEST(CopyPass, LinksThatLeadBackUpAreReportedInTheirPlace) {
    fake::Reset();
    fake::Add("/src/a", "A");
    fake::Link("/src/loop/", "/src/");  // loop -> .
    fake::Add("/src/sub/b", "B");
    fake::Link("/src/sub/up/", "/src/");  // sub/up -> ..
    // Two directories linked to each other: each is entered once through
    // the other, and the way back is cut.
    fake::Add("/src/x/f", "F");
    fake::Link("/src/x/to_y/", "/src/y/");
    fake::Add("/src/y/g", "G");
    fake::Link("/src/y/to_x/", "/src/x/");
    // A link elsewhere leads nowhere above: followed.
    fake::Link("/src/z/", "/elsewhere/");
    fake::Add("/elsewhere/h", "H");
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-C"}), 1);
    EXPECT_EQ(fake::Current().output,
              Report(fake::kLinkLoop, "/src/loop/", "/dst/loop/") +
                  Report(fake::kLinkLoop, "/src/sub/up/", "/dst/sub/up/") +
                  Report(fake::kLinkLoop, "/src/x/to_y/to_x/", "/dst/x/to_y/to_x/") +
                  Report(fake::kLinkLoop, "/src/y/to_x/to_y/", "/dst/y/to_x/to_y/") + Summary(7, 4));
    EXPECT_EQ(fake::Current().copies, (std::vector<std::string>{"/dst/a", "/dst/sub/b", "/dst/x/f", "/dst/x/to_y/g",
                                                                 "/dst/y/g", "/dst/y/to_x/f", "/dst/z/h"}));
    // The links refused in their place are left out of the plan.
    CheckPlanAgainstCopies(1);
    EXPECT_EQ(fake::Current().plans.front().count, 11u);
    EXPECT_EQ(fake::Current().plans.front().given.size(), 7u);
}

// N directories, each with two links a and b to the next, one file in the
// last, reached from the source through top: 2^(N-1) ways to that file, one
// of them taken. Every other way is refused where it meets a directory the
// scan has entered already, so the scan ends in time linear in N.
TEST(CopyPass, LinkGraphsAreEnteredOncePerDirectory) {
    fake::Reset();
    constexpr int kLevels = 40;
    for (int level = 0; level + 1 < kLevels; ++level) {
        const std::string here = "/links/d" + std::to_string(level) + "/";
        const std::string next = "/links/d" + std::to_string(level + 1) + "/";
        fake::Link(here + "a/", next);
        fake::Link(here + "b/", next);
    }
    fake::Add("/links/d" + std::to_string(kLevels - 1) + "/f", "F");
    fake::Link("/src/top/", "/links/d0/");
    fake::Add("/src/plain", "P");
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-C"}), 1);
    std::string reports;
    std::string way = "top/";
    for (int level = 0; level + 1 < kLevels; ++level) way += "a/";
    std::vector<std::string> refused;
    for (std::string above = way; above != "top/";) {
        above.resize(above.size() - 2);  // one "a/" less
        refused.push_back(above + "b/");
    }
    for (const std::string& path : refused) reports += Report(fake::kLinkLoop, "/src/" + path, "/dst/" + path);
    EXPECT_EQ(fake::Current().output, reports + Summary(2, kLevels - 1));
    EXPECT_EQ(fake::Current().copies, (std::vector<std::string>{"/dst/" + way + "f", "/dst/plain"}));
    // About two questions a directory, not one a way.
    EXPECT_LE(fake::Current().identityQueries, 4u * kLevels);
}

TEST(CopyPass, TreesWithoutLinksAskNoIdentity) {
    fake::Reset();
    PlainTree();
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S"}), 0);
    EXPECT_EQ(fake::Current().identityQueries, 0u);
}

TEST(CopyPass, ScanOrderOfADeepTree) {
    fake::Reset();
    std::string directory = "/src/";
    std::vector<std::string> expected;
    for (int level = 0; level < 300; ++level) {
        fake::Add(directory + "f", std::to_string(level));
        expected.push_back("/dst/" + directory.substr(5) + "f");
        directory += "d/";
    }
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S"}), 0);
    EXPECT_EQ(fake::Current().output, Summary(300, 0));
    EXPECT_EQ(fake::Current().copies, expected);
}

// The native build's rules: dot-directories copied, every directory listed
// ahead of its files and made by the pass (empty ones too), each failure one
// line on standard error, the summary alone on standard output. A directory
// that cannot be made is reported in its place, and covers its entries.
TEST(CopyPass, NativeRulesListAndMakeDirectories) {
    fake::Reset();
    fake::Current().linuxCopier = true;
    fake::Add("/src/a", "A");
    fake::Add("/src/.cfg/x", "in a dot-directory");
    fake::Add("/src/empty/");
    fake::Add("/src/sub/b", "B");
    fake::Add("/src/sub/deeper/");
    fake::Add("/src/bad/f", "F");
    fake::Add("/src/it's").copyError = fake::kAccessDenied;
    fake::Add("/src/z", "Z");
    fake::Current().refusedDirectories["/dst/bad/"] = fake::kAccessDenied;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-C"}), 1);
    const fake::System& system = fake::Current();
    EXPECT_EQ(system.output,
              "[stderr]zarncopy: cannot copy '/src/bad/' to '/dst/bad/': Text of error 5\n"
              "[stderr]zarncopy: cannot copy \"/src/it's\" to \"/dst/it's\": Text of error 5\n" +
                  Summary(4, 2));
    EXPECT_EQ(system.copies, (std::vector<std::string>{"/dst/a", "/dst/.cfg/x", "/dst/sub/b", "/dst/z"}));
    // Each directory in list order, with the source directory it stands for.
    EXPECT_EQ(system.directoriesFor, (std::vector<fake::CopyPair>{{"/src/.cfg/", "/dst/.cfg/"},
                                                                  {"/src/empty/", "/dst/empty/"},
                                                                  {"/src/sub/", "/dst/sub/"},
                                                                  {"/src/sub/deeper/", "/dst/sub/deeper/"},
                                                                  {"/src/bad/", "/dst/bad/"}}));
    for (const char* made : {"/dst/empty/", "/dst/sub/deeper/", "/dst/.cfg/"}) {
        EXPECT_TRUE(system.nodes.count(made) && system.nodes.at(made).directory) << made;
    }
    EXPECT_FALSE(system.nodes.count("/dst/bad/"));
    // Directories are made by the pass alone: of the eleven entries listed,
    // the copier is given the six files only, in list order.
    ASSERT_EQ(system.plans.size(), 1u);
    const fake::Plan& plan = system.plans.front();
    EXPECT_EQ(plan.count, 11u);
    std::vector<std::string> given;
    for (const std::size_t index : plan.given) given.push_back(plan.pairs.at(index).source);
    EXPECT_EQ(given,
              (std::vector<std::string>{"/src/a", "/src/.cfg/x", "/src/sub/b", "/src/bad/f", "/src/it's", "/src/z"}));
    // The pass comes to every entry but what lies below the directory that
    // could not be made, which that directory's report covers.
    std::vector<std::size_t> reached;
    for (std::size_t index = 0; index < plan.count; ++index) {
        if (!plan.pairs.count(index) || plan.pairs.at(index).source != "/src/bad/f") reached.push_back(index);
    }
    EXPECT_EQ(plan.reached, reached);
}

TEST(CopyPass, NativeRulesWithoutRecursionListNoDirectory) {
    fake::Reset();
    fake::Current().linuxCopier = true;
    fake::Add("/src/a", "A");
    fake::Add("/src/.cfg/x", "X");
    fake::Add("/src/empty/");
    EXPECT_EQ(fake::Run({"/src", "/dst/"}), 0);
    EXPECT_EQ(fake::Current().output, Summary(1, 0));
    EXPECT_EQ(fake::Current().copies, std::vector<std::string>{"/dst/a"});
    EXPECT_TRUE(fake::Current().directoriesFor.empty());
}

TEST(CopyPass, NativeRulesWithoutContinueStopAtADirectoryThatCannotBeMade) {
    fake::Reset();
    fake::Current().linuxCopier = true;
    fake::Add("/src/a", "A");
    fake::Add("/src/bad/");
    fake::Add("/src/z", "Z");
    fake::Current().refusedDirectories["/dst/bad/"] = fake::kAccessDenied;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S"}), 1);
    EXPECT_EQ(fake::Current().output,
              "[stderr]zarncopy: cannot copy '/src/bad/' to '/dst/bad/': Text of error 5\n" + Summary(1, 1));
    EXPECT_EQ(fake::Current().copies, std::vector<std::string>{"/dst/a"});
}

// A failure that is no file's (what a destination could not keep) is one
// line of its own and one error; the copy counts all the same, and the run
// goes on without the continue switch. What the end of the plan leaves (a
// sync that failed) comes before the summary.
TEST(CopyPass, FailuresOfTheRunAreReportedCountedAndTheRunGoesOn) {
    fake::Reset();
    fake::Current().linuxCopier = true;
    fake::Add("/src/a", "A");
    fake::Add("/src/b", "B");
    fake::Current().runFailures = {"cannot keep ACLs on '/dst/': Text of error 95"};
    fake::Current().endFailures = {"cannot sync '/dst/': Text of error 5"};
    EXPECT_EQ(fake::Run({"/src", "/dst/"}), 1);
    EXPECT_EQ(fake::Current().output,
              "[stderr]zarncopy: cannot keep ACLs on '/dst/': Text of error 95\n"
              "[stderr]zarncopy: cannot sync '/dst/': Text of error 5\n" +
                  Summary(2, 2));
    EXPECT_EQ(fake::Current().copies, (std::vector<std::string>{"/dst/a", "/dst/b"}));
}

}  // namespace

namespace {

// A signal that asks the run to end: the pass stops before the next entry,
// a line on standard error says so and how far it got, the summary counts
// what was done, and the exit code names the signal.
TEST(CopyPass, SignalEndsThePassAtAnEntryBoundary) {
    fake::Reset();
    PlainTree();
    fake::Current().stopSignal = 15;
    fake::Current().stopAfterCopies = 2;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S", "-C"}), 128 + 15);
    EXPECT_EQ(fake::Current().output,
              "[stderr]zarncopy: stopped by signal 15 after 2 of 4 entries listed\n" + Summary(2, 0));
    EXPECT_EQ(fake::Current().copies, (std::vector<std::string>{"/dst/a", "/dst/sub/b"}));
    // The plan had all four; the pass reached two and ended it.
    CheckPlanAgainstCopies(1);
    EXPECT_EQ(fake::Current().plans.front().given.size(), 4u);
    EXPECT_EQ(fake::Current().plans.front().reached.size(), 2u);
}

TEST(CopyPass, SignalBeforeTheFirstCopyStopsTheScanToo) {
    fake::Reset();
    PlainTree();
    fake::Current().stopSignal = 2;
    EXPECT_EQ(fake::Run({"/src", "/dst/", "-S"}), 128 + 2);
    // What the scan had listed when it stopped.
    EXPECT_EQ(fake::Current().output,
              "[stderr]zarncopy: stopped by signal 2 after 0 of 1 entries listed\n" + Summary(0, 0));
    EXPECT_TRUE(fake::Current().copies.empty());
}

// The driver hands both roots over before the scan as it settled them: each
// ending with the delimiter, a destination without one being the program's
// directory; a run that ends before it copies tells nothing.
TEST(CopyPass, TheLayerIsToldTheSettledRoots) {
    struct RootsCase {
        std::vector<std::string> arguments;
        std::string sourceRoot, destRoot;
    };
    const std::vector<RootsCase> cases = {
        {{"/src", "/dst/"}, "/src/", "/dst/"},
        {{"/src/", "/dst/sub"}, "/src/", "/dst/sub/"},
        {{"/src", "dst"}, "/src/", "/bin/"},
        {{"/src", "-S"}, "/src/", "/bin/"},
        {{"", "/dst/"}, "", ""},
    };
    for (const RootsCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        fake::Reset();
        PlainTree();
        fake::Add("/dst/sub/");
        EXPECT_EQ(fake::Run(c.arguments), 0);
        EXPECT_EQ(fake::Current().sourceRoot, c.sourceRoot);
        EXPECT_EQ(fake::Current().destRoot, c.destRoot);
    }
}

}  // namespace
