// The file copier's cases on a real file system: the fixture tree, the row
// of the table, and what each system's own file (file_copier_posix.cpp,
// file_copier_win32.cpp) gives: its codes and its own rows.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace copier_cases {

// A fresh directory in the system's temporary directory, holding src/ and
// dst/ (the copier's roots) and whatever a row puts beside them; removed
// with everything in it. Paths are given relative to it with "/".
class Tree {
public:
    Tree();
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // The path as the copier takes it, with the system's delimiter; an
    // absolute path is taken as it is.
    std::string Path(std::string_view relative) const;
    // A file with contents (and the directories above it), dated well in
    // the past so that a copy that keeps no time shows.
    void Write(std::string_view relative, std::string_view contents);
    void MakeDirectory(std::string_view relative);
    // Takes the write permission away: a read-only file.
    void MakeReadOnly(std::string_view relative);

    // What stands at each path in the tree, by relative path: kind, mode,
    // time and contents of files, the text of links.
    using Snapshot = std::map<std::string, std::string>;
    Snapshot Take() const;

private:
    std::filesystem::path base_;
};

// The system's codes for the failures both systems have.
struct Codes {
    int nameTaken;          // a copy that may not replace finds the name taken
    int writtenThisRun;     // the name holds a file this copier wrote
    int directoryAtName;    // a directory stands at the name
    int sourceIsDirectory;  // the source is a directory
    int noSource;           // the source is missing
    int noTargetDirectory;  // the target's directory is missing
    // A read-only file stands at the name: 0 where this process may write
    // it all the same (and so may replace it), as an administrator may.
    int readOnlyAtName;
};
const Codes& SystemCodes();

struct Row {
    const char* label = "";
    std::function<void(Tree&)> arrange{};
    std::string source{};  // relative to the tree, or absolute
    std::string target{};  // relative to the tree
    int code = 0;  // the system's code when the copy must fail; 0 when it must succeed
    bool failIfExists = false;
    // Copies made first by the same copier: source and target, relative.
    std::vector<std::pair<std::string, std::string>> earlier{};
    // Holds something (a limit, a handle) while the copy runs.
    std::function<std::shared_ptr<void>(Tree&)> whileCopying{};
    // What else must hold afterwards.
    std::function<void(Tree&)> check{};
};
// The rows of this system's own.
std::vector<Row> SystemRows();

}  // namespace copier_cases
