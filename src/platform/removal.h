// The mirror's one decision: whether an entry of the destination goes, stays,
// or stays with a report. Pure, so that a run and a run that only lists what
// it would do decide alike.
#pragma once

#include <functional>
#include <string>

namespace platform {

// What is known of one destination entry when its turn comes.
struct RemovalFacts {
    bool excluded = false;           // a leave-out pattern matches it
    bool directory = false;          // a directory itself, not a link to one
    bool directoriesInReach = true;  // the scan enters directories (-r)
    bool namedExactly = false;       // the source listed this very name here
    bool wrongType = false;          // ... as a directory where this is none, or the reverse
    bool namedByFold = false;        // a listed name is this one as the destination folds names
    bool ledToByIdentity = false;    // a listed name, looked up here, is this entry
    bool oneOfSource = false;        // it is, or holds, one of the source's directories
    bool writtenByRun = false;       // this run wrote it
    bool mountPoint = false;         // it is, or holds, a mount point
    bool backInSource = false;       // asked again, the source has the name now
    bool passedOver = false;         // a directory the scan passes over by rule (a leading dot)
    bool nameRefused = false;        // a name the copy side would refuse or read as another
    bool leadsElsewhere = false;     // a link or alias the system follows, so not removable as itself
};

enum class Verdict { Keep, Remove, Report };

struct Decision {
    Verdict verdict;
    const char* reason;  // for a report, and for a list of what would go
};

Decision DecideRemoval(const RemovalFacts& facts);

// An entry of a destination directory and what the system could tell of it.
struct DestinationEntry {
    std::string name;
    RemovalFacts facts;
};

// What a look at a destination directory gives for one on another mount
// than the destination root's: nothing in it is removed. No system's code.
inline constexpr int kOnAnotherMount = -2;

// The removal of one entry, step by step: mayGoOn is asked before each
// single removal (false stops it there), removed told after each. With
// listOnly (a dry run) the same walk in the same order removes nothing: each
// name is told as if removed, and a directory's contents stay to be walked.
struct RemovalSteps {
    std::function<bool(const std::string& path)> mayGoOn;
    std::function<void(const std::string& path)> removed;
    bool listOnly = false;
};

}  // namespace platform
