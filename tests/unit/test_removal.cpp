// The mirror's decision, entry by entry: what goes, what stays, and what
// stays with a report.
#include "platform/removal.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// One table row holds a label for failure output, the facts about a destination entry, and the
// verdict expected for them.
struct Row {
    const char* what;
    RemovalFacts facts;
    Verdict verdict;
};

// These default-constructed facts are the baseline: the first row expects them to be removed, and
// each other row changes only a few fields.
RemovalFacts Extraneous() { return RemovalFacts{}; }

// With copies the baseline and lets the lambda set the fields a row is about, so each row states
// only what differs.
template <class Change>
RemovalFacts With(Change change) {
    RemovalFacts facts = Extraneous();
    change(facts);
    return facts;
}

// The rows show which fact wins: excluded beats a mount point, a mount point or a refused name
// beats a wrong-type listing, and a followed link beats being back in the source. A folded name
// keeps the entry only together with a matching identity; either one alone is reported.
TEST(DecideRemoval, EachFactAgainstAnEntryTheSourceLacks) {
    const Row rows[] = {
        {"gone from the source", Extraneous(), Verdict::Remove},
        {"a directory gone, with -r", With([](auto& f) { f.directory = true; }), Verdict::Remove},
        {"a directory without -r", With([](auto& f) { f.directory = true, f.directoriesInReach = false; }),
         Verdict::Keep},
        {"a file without -r", With([](auto& f) { f.directoriesInReach = false; }), Verdict::Remove},
        {"left out by a pattern", With([](auto& f) { f.excluded = true; }), Verdict::Keep},
        {"listed under this name", With([](auto& f) { f.namedExactly = true; }), Verdict::Keep},
        {"listed, of the other type", With([](auto& f) { f.namedExactly = f.wrongType = true; }), Verdict::Remove},
        {"a mount point", With([](auto& f) { f.mountPoint = true; }), Verdict::Report},
        {"a mount point where the source has a file",
         With([](auto& f) { f.mountPoint = f.namedExactly = f.wrongType = f.directory = true; }), Verdict::Report},
        {"one of the source's directories", With([](auto& f) { f.oneOfSource = true; }), Verdict::Report},
        {"written by this run", With([](auto& f) { f.writtenByRun = true; }), Verdict::Report},
        {"another spelling of a listed name, both ways",
         With([](auto& f) { f.namedByFold = f.ledToByIdentity = true; }), Verdict::Keep},
        {"folded name matches, identity does not", With([](auto& f) { f.namedByFold = true; }), Verdict::Report},
        {"identity matches, name does not", With([](auto& f) { f.ledToByIdentity = true; }), Verdict::Report},
        {"back in the source when its turn came", With([](auto& f) { f.backInSource = true; }), Verdict::Keep},
        {"excluded wins over a mount point", With([](auto& f) { f.excluded = f.mountPoint = true; }), Verdict::Keep},
        {"a dot-directory the scan passes over", With([](auto& f) { f.directory = f.passedOver = true; }),
         Verdict::Keep},
        {"a name the copy refuses", With([](auto& f) { f.nameRefused = true; }), Verdict::Report},
        {"a refused name where the source has the other type",
         With([](auto& f) { f.nameRefused = f.namedExactly = f.wrongType = true; }), Verdict::Report},
        {"a link the system follows", With([](auto& f) { f.leadsElsewhere = true; }), Verdict::Report},
        {"a followed link back in the source", With([](auto& f) { f.leadsElsewhere = f.backInSource = true; }),
         Verdict::Report},
    };
    for (const Row& row : rows) {
        const Decision decision = DecideRemoval(row.facts);
        // The reason is printed with a failing verdict, so a mismatch shows which rule fired.
        EXPECT_EQ(decision.verdict, row.verdict) << row.what << " (" << decision.reason << ")";
        // Every decision, whatever its verdict, must carry a non-empty reason.
        EXPECT_FALSE(std::string(decision.reason).empty()) << row.what;
    }
}

}  // namespace
}  // namespace platform
