#include "platform/removal.h"

namespace platform {

Decision DecideRemoval(const RemovalFacts& facts) {
    // What the user kept out of the copy is not the copy's to remove, and
    // without -r a directory lies beyond what the scan looked at.
    if (facts.excluded) return {Verdict::Keep, "left out by a pattern"};
    if (facts.passedOver) return {Verdict::Keep, "passed over by the scan"};
    if (facts.directory && !facts.directoriesInReach) return {Verdict::Keep, "a directory, and -r not given"};
    if (facts.namedExactly && !facts.wrongType) return {Verdict::Keep, "in the source"};
    // Whatever else holds, these are never removed: another file system,
    // the source itself, and what this run just wrote.
    if (facts.mountPoint) return {Verdict::Report, "is or holds a mount point"};
    if (facts.oneOfSource) return {Verdict::Report, "is or holds one of the source's directories"};
    if (facts.writtenByRun) return {Verdict::Report, "written by this run"};
    // A name the copy could not have matched may stand for a source entry;
    // one the system would follow elsewhere cannot be removed as itself.
    if (facts.nameRefused) return {Verdict::Report, "a name the copy refuses or reads as another"};
    if (facts.leadsElsewhere) return {Verdict::Report, "leads elsewhere (a link or another spelling)"};
    if (facts.namedExactly) return {Verdict::Remove, "of another type in the source"};
    // The two ways of telling which names lead here must agree; where a file
    // system numbers spellings apart or folds names unlike the copy, keep.
    if (facts.namedByFold != facts.ledToByIdentity) {
        return {Verdict::Report, "a source name may lead to it (names and identities disagree)"};
    }
    if (facts.namedByFold) return {Verdict::Keep, "in the source under another spelling"};
    if (facts.backInSource) return {Verdict::Keep, "in the source again"};
    return {Verdict::Remove, "not in the source"};
}

}  // namespace platform
