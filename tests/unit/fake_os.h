// An in-memory system behind the platform layer's own interface, so that the
// driver, the scan and the copy pass run in unit tests: a tree of
// directories and files with failures planted where a test wants them, the
// arguments, and what the run printed and how it ended.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace fake {

struct Node {
    bool directory = false;
    std::string contents;
    int listError = 0;  // a directory whose listing cannot start
    int copyError = 0;  // a file the system refuses to copy (kOutOfMemory: memory runs out)
    std::string linkTo;  // a directory that is a link to this directory
    long long time = 0;  // modification time, which a copy carries over
    bool mountPoint = false;  // another file system is mounted on this directory
    int removeError = 0;      // the system refuses to remove it
};

// A copy as the pass asks for it, or as its plan says it will.
struct CopyPair {
    std::string source, target;
    bool operator==(const CopyPair& other) const { return source == other.source && target == other.target; }
};

// What the pass told the copier it would ask for, and how far it came.
struct Plan {
    std::size_t count = 0;
    std::vector<std::size_t> given;  // the entries it gave a pair for, in order
    std::map<std::size_t, CopyPair> pairs;
    std::vector<std::size_t> reached;  // each entry the pass said it came to
    std::vector<std::size_t> directoryFailedAt;  // entries reached whose directory could not be made
    bool ended = false;
};

// The whole system; paths use "/" and begin at the root "/".
struct System {
    std::vector<std::string> arguments;
    std::map<std::string, Node> nodes;  // a directory's path ends with "/"
    std::vector<std::string> order;     // paths in the order they were made: listing order
    std::map<std::string, int> refusedDirectories;  // paths (ending with "/") that cannot be made
    bool directoryFailuresReported = false;  // the system's convention for them
    std::string output;                 // what the run printed
    std::size_t directoryTests = 0;     // calls of the directory test
    std::vector<std::string> copies;    // targets of successful copies, in order
    std::vector<CopyPair> asked;        // every copy asked for, in order
    std::vector<std::size_t> askedAt;   // for each, the entry the pass had last reached
    std::vector<Plan> plans;            // one for each pass
    // Failures that are no file's, taken by the pass after each copy and
    // at the end of the plan.
    std::vector<std::string> runFailures;
    std::vector<std::string> endFailures;  // added to them when the plan ends
    std::size_t identityQueries = 0;    // directories whose identity was asked for
    std::vector<std::string> checked;   // targets asked whether up to date, in order
    std::string sourceRoot, destRoot;   // the roots the layer was told
    int stopSignal = 0;                 // a signal that arrives once
    std::size_t stopAfterCopies = 0;    // this many copies have been made
    bool linuxCopier = false;           // the native build's copy rules, not Windows'
    bool foldsLetterCase = false;       // names compared without regard to ASCII case
    std::vector<CopyPair> directoriesFor;  // each directory entry made: (source, target)
    long long maxRemovals = -1;            // the cap the command line gave; -1 for none
    std::vector<std::string> removed;      // each path removed, in order
    std::size_t stopAfterRemovals = ~std::size_t{0};  // the stop signal arrives after this many
};

System& Current();
// Starts a fresh system with the executable at /bin/zarncopy.
void Reset();
// Adds a directory (path ends with "/") or a file, and every directory above.
Node& Add(const std::string& path, const std::string& contents = "");

// Adds dir (ending with "/") as a link to the directory target.
void Link(const std::string& dir, const std::string& target);

// Runs the program on the arguments and gives its exit code.
int Run(const std::vector<std::string>& arguments);

// Error codes the fake system gives.
inline constexpr int kNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kAccessDenied = 5;
inline constexpr int kAlreadyExists = 183;
inline constexpr int kLinkLoop = 1921;
// Not a code: a copyError that makes the copy run out of memory.
inline constexpr int kOutOfMemory = -1;

}  // namespace fake
