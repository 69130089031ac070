// The platform layer's system calls over fake::System.
#include "fake_os.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string_view>

#include "platform/os.h"

int ZarncopyMain(int argc, char** argv);  // the driver's main, renamed for the tests

namespace fake {

namespace {

System g_system;
int g_lastError = 0;

struct Exited {
    int code;
};

// Directory nodes are keyed with a trailing '/', so "/a/b" and "/a/b/" both become "/a/b/", and an
// empty path becomes "/".
std::string AsDirectory(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// Gives the directory key of the parent, with its trailing '/': "/a/b/" and "/a/b" both give
// "/a/", "/a/" gives "/", and a path with no '/' gives an empty string.
std::string ParentOf(const std::string& path) {
    if (path.size() <= 1) return std::string();  // the root has none
    const std::size_t end = path.size() > 1 && path.back() == '/' ? path.size() - 1 : path.size();
    const std::size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Looks up the exact key without following links, so a directory is found only under its
// trailing-'/' form; nullptr when no node has that key.
const Node* Find(const std::string& path) {
    const auto found = g_system.nodes.find(path);
    return found == g_system.nodes.end() ? nullptr : &found->second;
}

// path with every directory link on it resolved.
std::string Resolved(std::string path) {
    // Checks each prefix ending in '/'. When a prefix is a directory link, the prefix is replaced
    // by linkTo and the scan goes on from the end of the target, so links met inside the target
    // are resolved too. For example, with "/l/" linked to "/real/", "/l/x" becomes "/real/x".
    for (std::size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
        const auto node = g_system.nodes.find(path.substr(0, end + 1));
        if (node != g_system.nodes.end() && !node->second.linkTo.empty()) {
            path = node->second.linkTo + path.substr(end + 1);
            end = node->second.linkTo.size() - 1;
        }
    }
    return path;
}

// Records the code for LastError and returns false, so callers can write return Fail(code).
// Success never clears g_lastError.
bool Fail(int code) {
    g_lastError = code;
    return false;
}

}  // namespace

System& Current() { return g_system; }

// Add creates "/" and "/bin/" as ancestors before the program file.
void Reset() {
    g_system = System();
    Add("/bin/zarncopy", "the program");
}

// Missing ancestors are created first, recursively. A path is appended to order only when it is
// first made, so OpenListing lists entries in creation order. Calling Add again on an existing
// path keeps its place but overwrites its contents and directory flag.
Node& Add(const std::string& path, const std::string& contents) {
    const std::string parent = ParentOf(path);
    if (!parent.empty() && !g_system.nodes.count(parent)) Add(parent);
    const auto [place, made] = g_system.nodes.try_emplace(path);
    if (made) g_system.order.push_back(path);
    place->second.directory = path.back() == '/';
    place->second.contents = contents;
    return place->second;
}

// dir should end with '/', because Resolved only looks up prefixes that end in '/'.
void Link(const std::string& dir, const std::string& target) { Add(dir).linkTo = target; }

// The stored arguments are what Arguments, SwitchGiven and the leave-out helpers read. argv points
// into those strings, which live until the call returns. Output from an earlier run is dropped
// first.
int Run(const std::vector<std::string>& arguments) {
    g_system.arguments = arguments;
    g_system.output.clear();
    std::vector<char*> argv{const_cast<char*>("/bin/zarncopy")};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    try {
        ZarncopyMain(static_cast<int>(argv.size()), argv.data());
    } catch (const Exited& exited) {
        return exited.code;
    }
    return -1;  // the program never ends without an exit code
}

}  // namespace fake

namespace platform::os {

using fake::g_system;

void StartUp(int, char**, FaultReportFn) {}

const std::vector<std::string>& Arguments() { return g_system.arguments; }

const PathRules& Rules() {
    static const PathRules rules = SlashPathRules();
    return rules;
}

// Switches anywhere, as on Windows, but spelt and printed as natively; the
// copy's rules those of Windows, or with linuxCopier those of the native build.
const Conventions& SystemConventions() {
    // Both tables differ only in the listed fields. The static is rebuilt on every call from
    // linuxCopier and directoryFailuresReported, so a held reference sees whatever the latest call
    // set.
    static constexpr Conventions kWindowsRules{.commandLine = {"zarncopy", "-", "--help", "--version", false},
                                               .lineBreak = "\n",
                                               .skipsDotDirectories = true,
                                               .mirrors = true};
    static constexpr Conventions kNativeRules{.commandLine = {"zarncopy", "-", "--help", "--version", false},
                                              .lineBreak = "\n",
                                              .listsDirectories = true,
                                              .failuresOnStandardError = true,
                                              .readerGoneError = 32,
                                              .mirrors = true};
    static Conventions conventions;
    conventions = g_system.linuxCopier ? kNativeRules : kWindowsRules;
    conventions.directoryFailuresReported = g_system.directoryFailuresReported;
    return conventions;
}

namespace {

// Given as the comparison to SwitchValues and HasSwitch so that no letter case folding happens
// there.
bool SameTextExactly(std::string_view a, std::string_view b) { return a == b; }

// The values of "-X:", as the Windows build takes "/X:".
std::vector<std::string> LeaveOutValues() {
    return SwitchValues(g_system.arguments, 'X', SystemConventions().commandLine.switchPrefixes, SameTextExactly);
}

std::string FoldedAscii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

}  // namespace

// Only a Copy request is refused for an empty -X: value. Any other request is returned as it is,
// even when a pattern is empty.
Request ArgumentsRequest(std::string& problem) {
    const Request request = RequestOf(g_system.arguments, SystemConventions().commandLine);
    for (const std::string& pattern : LeaveOutValues()) {
        if (request == Request::Copy && pattern.empty()) {
            problem = "-X: needs a pattern";
            return Request::Refused;
        }
    }
    return request;
}

// Like the conventions, the static is refilled on each call, so it follows the current arguments.
const std::vector<std::string>& LeaveOutPatterns() {
    static std::vector<std::string> patterns;
    patterns = LeaveOutValues();
    return patterns;
}

// nullptr means names are compared exactly; Examine treats nullptr the same way.
FoldFn LetterCaseFold() { return g_system.foldsLetterCase ? FoldedAscii : nullptr; }

long long MaxRemovals() { return g_system.maxRemovals; }

bool SwitchGiven(char letter) {
    return HasSwitch(g_system.arguments, letter, SystemConventions().commandLine.switchPrefixes, SameTextExactly);
}

std::string ExecutablePath() { return "/bin/zarncopy"; }

void ConsultSystemHandler(const void*) {}

void ModuleOf(const void*, std::string& moduleName, std::uintptr_t& offset) {
    moduleName = "zarncopy";
    offset = 0;
}

void ToConsoleText(std::string&) {}

[[noreturn]] void Exit(int code) { throw fake::Exited{code}; }

// The stop signal is reported once either count reaches its threshold. For example, with
// stopAfterCopies set to 2, it is reported after the second successful Copy.
int StopSignal() {
    const bool arrived =
        g_system.copies.size() >= g_system.stopAfterCopies || g_system.removed.size() >= g_system.stopAfterRemovals;
    return arrived ? g_system.stopSignal : 0;
}

std::string SignalName(int signal) { return "signal " + std::to_string(signal); }

int LastError() { return fake::g_lastError; }

std::string ErrorText(int code) { return "Text of error " + std::to_string(code) + ".\n"; }

void SetErrorTextLocale(std::uint32_t) {}

int OpenStandardOutput(bool& isCharDevice) {
    isCharDevice = false;
    return 0;
}

// Standard output and standard error both go to g_system.output, in the order they are written.
int WriteStandardOutput(const char* data, std::size_t size) {
    g_system.output.append(data, size);
    return 0;
}

// The marker lets tests tell standard error text apart from standard output within the one stream.
void WriteStandardError(std::string_view text) { g_system.output.append("[stderr]").append(text); }

void WriteStandardErrorLine(std::string_view text) { WriteStandardError(text); }

void SetRoots(const std::string& sourceRoot, const std::string& destRoot) {
    g_system.sourceRoot = sourceRoot;
    g_system.destRoot = destRoot;
}

// Counts every test, found or not. Links are not followed here.
bool DirectoryExists(const std::string& path) {
    ++g_system.directoryTests;
    const fake::Node* node = fake::Find(fake::AsDirectory(path));
    return node != nullptr && node->directory;
}

int NoDirectoryCode(const std::string&) { return 0; }

// Checks run in this order: an existing file or directory gives kAlreadyExists, a missing parent
// or a parent that is a file gives kPathNotFound, and a refused directory records the last reached
// plan index and then fails with its configured code. Only after all of these is the directory
// added.
bool MakeDirectory(const std::string& path) {
    const std::string directory = fake::AsDirectory(path);
    if (g_system.nodes.count(directory) || g_system.nodes.count(path)) return fake::Fail(fake::kAlreadyExists);
    const fake::Node* parent = fake::Find(fake::ParentOf(directory));
    if (parent == nullptr || !parent->directory) return fake::Fail(fake::kPathNotFound);
    const auto refused = g_system.refusedDirectories.find(directory);
    if (refused != g_system.refusedDirectories.end()) {
        if (!g_system.plans.empty() && !g_system.plans.back().reached.empty()) {
            g_system.plans.back().directoryFailedAt.push_back(g_system.plans.back().reached.back());
        }
        return fake::Fail(refused->second);
    }
    fake::Add(directory);
    return true;
}

void DirectoryStandsFor(const std::string& sourceDir, const std::string& target) {
    g_system.directoriesFor.push_back({sourceDir, target});
}

struct FileCopier::State {};

FileCopier::FileCopier() = default;

FileCopier::~FileCopier() = default;

// Every request is logged with the plan index reached so far, or all ones when there is none. The
// source is resolved through links, but the target is not. A kOutOfMemory copyError throws instead
// of failing. A directory at the target gives kAccessDenied. On success the copy takes the
// source's contents and time and joins copies.
bool FileCopier::Copy(const std::string& source, const std::string& target, bool failIfExists) {
    g_system.asked.push_back({source, target});
    const bool planned = !g_system.plans.empty() && !g_system.plans.back().reached.empty();
    g_system.askedAt.push_back(planned ? g_system.plans.back().reached.back() : ~std::size_t{0});
    const fake::Node* from = fake::Find(fake::Resolved(source));
    if (from == nullptr || from->directory) return fake::Fail(fake::kNotFound);
    if (from->copyError == fake::kOutOfMemory) throw std::bad_alloc();
    if (from->copyError != 0) return fake::Fail(from->copyError);
    const fake::Node* parent = fake::Find(fake::ParentOf(target));
    if (parent == nullptr || !parent->directory) return fake::Fail(fake::kPathNotFound);
    if (g_system.nodes.count(target + "/")) return fake::Fail(fake::kAccessDenied);
    if (failIfExists && g_system.nodes.count(target)) return fake::Fail(fake::kAlreadyExists);
    fake::Add(target, from->contents).time = from->time;
    g_system.copies.push_back(target);
    return true;
}

// Size and time, as the real systems compare them; a file this run wrote
// is never up to date.
bool FileCopier::UpToDate(const std::string& source, const std::string& target) {
    g_system.checked.push_back(target);
    const fake::Node* from = fake::Find(fake::Resolved(source));
    const fake::Node* to = fake::Find(fake::Resolved(target));
    if (from == nullptr || to == nullptr || from->directory || to->directory) return false;
    // Copy gives the target the source's time, so without this check a file written in this run
    // would look up to date.
    for (const std::string& copy : g_system.copies) {
        if (copy == target) return false;
    }
    // Only the size of the contents is compared, not the bytes.
    return from->contents.size() == to->contents.size() && from->time == to->time;
}

// The whole plan is asked for at once, as workers might.
void FileCopier::Plan(std::size_t count, PairFn pairAt) {
    // Each call starts a new plan. Reached, EndPlan, MakeDirectory and Copy all work on the latest
    // one.
    fake::Plan& plan = g_system.plans.emplace_back();
    plan.count = count;
    for (std::size_t i = 0; i < count; ++i) {
        fake::CopyPair pair;
        // Indices for which pairAt returns false appear neither in given nor in pairs, while count
        // keeps the full number.
        if (!pairAt(i, pair.source, pair.target)) continue;
        plan.given.push_back(i);
        plan.pairs[i] = std::move(pair);
    }
}

void FileCopier::Reached(std::size_t index) { g_system.plans.back().reached.push_back(index); }

void FileCopier::EndPlan(const FailedFn&) {
    g_system.plans.back().ended = true;
    // Failures staged in endFailures become visible only once a plan ends; TakeRunFailure then
    // hands them out oldest first, one per call.
    g_system.runFailures.insert(g_system.runFailures.end(), g_system.endFailures.begin(), g_system.endFailures.end());
    g_system.endFailures.clear();
}

bool FileCopier::TakeRunFailure(std::string& text) {
    if (g_system.runFailures.empty()) return false;
    text = g_system.runFailures.front();
    g_system.runFailures.erase(g_system.runFailures.begin());
    return true;
}

// The entries directly in destDir; a name and a directory link lead to the
// same node, as identities would tell.
int FileCopier::Examine(const std::string& destDir, const std::vector<std::string>& listed, const std::string& only,
                        std::vector<DestinationEntry>& entries) {
    // All nodes are scanned. The name is what follows destDir, with a directory's '/' dropped, and
    // only direct children are kept, or only the single name given by a nonempty only.
    // writtenByRun matches paths in copies. namedByFold is set when any listed name equals this
    // name under the current fold, and ledToByIdentity simply copies it. The result is always 0.
    const FoldFn fold = LetterCaseFold();
    const auto folded = [&](const std::string& name) { return fold ? fold(name) : name; };
    for (const auto& [path, node] : g_system.nodes) {
        if (path.size() <= destDir.size() || path.compare(0, destDir.size(), destDir) != 0) continue;
        std::string name = path.substr(destDir.size());
        if (node.directory) name.pop_back();
        if (name.empty() || name.find('/') != std::string::npos || (!only.empty() && name != only)) continue;
        DestinationEntry entry{name, {}};
        entry.facts.directory = node.directory;
        entry.facts.mountPoint = node.mountPoint;
        for (const std::string& copy : g_system.copies) entry.facts.writtenByRun |= copy == path;
        for (const std::string& other : listed) entry.facts.namedByFold |= folded(other) == folded(name);
        entry.facts.ledToByIdentity = entry.facts.namedByFold;
        entries.push_back(std::move(entry));
    }
    return 0;
}

// Exact keys, either as a file or as a directory, without resolving links.
bool FileCopier::SourceHas(const std::string& source) {
    return g_system.nodes.count(source) != 0 || g_system.nodes.count(source + "/") != 0;
}

// Deepest first, as a real removal must go.
int FileCopier::Remove(const std::string& target, const RemovalSteps& steps, std::string& failedAt) {
    // target is given without a trailing '/'. target + "/" then matches both its own directory key
    // and every key below it.
    std::vector<std::string> paths;
    for (const auto& [path, node] : g_system.nodes) {
        if (path == target || path.compare(0, target.size() + 1, target + "/") == 0) paths.push_back(path);
    }
    // A directory's path sorts after all it holds.
    const auto key = [](const std::string& path) { return path.back() == '/' ? path + '\xff' : path; };
    // '\xff' compares above every other byte, so "/d/" sorts after "/d/a" and after "/d/sub/".
    std::sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    for (const std::string& path : paths) {
        const std::string shown = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
        // A refusal from mayGoOn stops with -1 before touching this path. With listOnly, paths are
        // reported without being erased and removeError is ignored. Otherwise the first node with
        // a removeError stops the removal, leaving it and everything after it in place.
        if (!steps.mayGoOn(shown)) return -1;
        if (steps.listOnly) {
            steps.removed(shown);
            continue;
        }
        if (const int code = g_system.nodes.at(path).removeError) {
            failedAt = shown;
            return code;
        }
        g_system.nodes.erase(path);
        g_system.removed.push_back(shown);
        steps.removed(shown);
    }
    return 0;
}

const int kEndOfListing = -1;

class Listing {
public:
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    // Index of the entry NextEntry hands out next.
    std::size_t next = 0;
};

void ListingCloser::operator()(Listing* listing) const { delete listing; }

ListingPtr OpenListing(const std::string& listed, int& error) {
    // listed must end with '/' once resolved, because Find needs the directory key. Children are
    // taken in order, so they come out in creation order. The attribute values differ for a file,
    // a plain directory and a linked directory.
    const std::string dir = fake::Resolved(listed);
    const fake::Node* node = fake::Find(dir);
    if (node == nullptr || !node->directory) {
        error = fake::kPathNotFound;
        return nullptr;
    }
    if (node->listError != 0) {
        error = node->listError;
        return nullptr;
    }
    ListingPtr listing(new Listing);
    for (const std::string& path : g_system.order) {
        if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && fake::ParentOf(path) == dir) {
            const bool directory = path.back() == '/';
            std::string name = path.substr(dir.size(), path.size() - dir.size() - (directory ? 1 : 0));
            const bool link = !g_system.nodes[path].linkTo.empty();
            listing->entries.emplace_back(directory ? (link ? 0x410u : 16u) : 0u, std::move(name));
        }
    }
    return listing;
}

int NextEntry(Listing& listing, std::uint32_t& attributes, std::string& name) {
    // Once entries run out, every later call returns kEndOfListing.
    if (listing.next == listing.entries.size()) return kEndOfListing;
    attributes = listing.entries[listing.next].first;
    name = listing.entries[listing.next].second;
    ++listing.next;
    return 0;
}

// Links are not resolved here, unlike in DirectoryIdentity.
std::string ResolvedDirectory(const std::string& dir) { return dir; }

bool DirectoryIdentity(const std::string& dir, std::uint64_t& volume, std::uint64_t& index) {
    ++g_system.identityQueries;
    // Because the path is resolved first, a link and its target report the same volume and index.
    // The volume is always 1.
    const std::string resolved = fake::Resolved(dir);
    const auto found = g_system.nodes.find(resolved);
    if (found == g_system.nodes.end() || !found->second.directory) return false;
    volume = 1;
    index = std::hash<std::string>{}(resolved);
    return true;
}

const int kLinkLoopError = fake::kLinkLoop;

// Names ending in "!" stand for names the system's path rules would change.
int NameErrorCode(std::string_view name) { return !name.empty() && name.back() == '!' ? 123 : 0; }

}  // namespace platform::os
