// The Windows copier's codes and its own rows: files held open by someone
// else, a copy made beside a file that then cannot take its place, and
// names that differ in letter case alone.
#include <windows.h>

#include <gtest/gtest.h>

#include "file_copier_cases.h"
#include "platform/os.h"

namespace copier_cases {

namespace {

// Holds path open with the given sharing while it lives.
std::shared_ptr<void> HeldOpen(const std::string& path, DWORD sharing) {
    const HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    return std::shared_ptr<void>(handle, [](HANDLE held) {
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    });
}

std::function<std::shared_ptr<void>(Tree&)> HoldOpen(std::string relative, DWORD sharing) {
    return [relative, sharing](Tree& tree) { return HeldOpen(tree.Path(relative), sharing); };
}

// Holds the directory at relative open for listing, without any sharing.
std::function<std::shared_ptr<void>(Tree&)> HoldDirectoryOpen(std::string relative) {
    return [relative](Tree& tree) {
        const HANDLE handle = CreateFileA(tree.Path(relative).c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << relative << ": " << GetLastError();
        return std::shared_ptr<void>(handle, [](HANDLE held) {
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        });
    };
}

// The system's answer to opening a read-only file for writing: 0, or why
// not (an emulator run by an administrator may let it).
int CodeOfWritingReadOnly() {
    Tree tree;
    tree.Write("probe", "probe");
    tree.MakeReadOnly("probe");
    const HANDLE handle = CreateFileA(tree.Path("probe").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    CloseHandle(handle);
    return 0;
}

// The system's code for putting a file in the place of one held open
// without delete sharing.
int CodeOfReplacingHeld() {
    Tree tree;
    tree.Write("held", "held");
    tree.Write("new", "new");
    const std::shared_ptr<void> held = HeldOpen(tree.Path("held"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (MoveFileExA(tree.Path("new").c_str(), tree.Path("held").c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    return static_cast<int>(GetLastError());
}

}  // namespace

const Codes& SystemCodes() {
    static const Codes codes{ERROR_FILE_EXISTS,    ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED,     ERROR_ACCESS_DENIED,
                             ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, CodeOfWritingReadOnly()};
    return codes;
}

std::vector<Row> SystemRows() {
    const auto alphaAndAt = [](std::string old) {
        return [old](Tree& tree) {
            tree.Write("src/a", "alpha");
            tree.Write("dst/a", old);
        };
    };
    return {
        {.label = "a source held open without sharing",
         .arrange = [](Tree& tree) { tree.Write("src/a", "alpha"); },
         .source = "src/a",
         .target = "dst/a",
         .code = ERROR_SHARING_VIOLATION,
         .whileCopying = HoldOpen("src/a", 0)},
        {.label = "a file at the name held open without sharing stays",
         .arrange = alphaAndAt("old"),
         .source = "src/a",
         .target = "dst/a",
         .code = ERROR_SHARING_VIOLATION,
         .whileCopying = HoldOpen("dst/a", 0)},
        // The copy is written in full under a temporary name; putting it in
        // place fails, and it goes.
        {.label = "a copy made beside a file held open without delete sharing cannot take its place",
         .arrange = alphaAndAt("old"),
         .source = "src/a",
         .target = "dst/a",
         .code = CodeOfReplacingHeld(),
         .whileCopying = HoldOpen("dst/a", FILE_SHARE_READ | FILE_SHARE_WRITE)},
        // A directory the copier cannot hold is not written into.
        {.label = "a destination directory held open without sharing",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/a", "alpha");
                 tree.MakeDirectory("dst/sub");
             },
         .source = "src/a",
         .target = "dst/sub/a",
         .code = ERROR_SHARING_VIOLATION,
         .whileCopying = HoldDirectoryOpen("dst/sub")},
        // The copier holds the directory it wrote into, and the levels
        // down to it, until it moves on: none of them can be renamed.
        {.label = "the directories of a copy cannot be renamed after it",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/d/a", "alpha");
                 tree.MakeDirectory("dst/d/sub");
             },
         .source = "src/d/a",
         .target = "dst/d/sub/a",
         .check =
             [](Tree& tree) {
                 for (const char* held : {"dst/d/sub", "dst/d", "dst"}) {
                     EXPECT_FALSE(MoveFileExA(tree.Path(held).c_str(), tree.Path("moved").c_str(), 0)) << held;
                     EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << held;
                 }
                 // Roots elsewhere let them go, so that the tree can be removed.
                 platform::os::SetRoots(tree.Path("src") + "\\", tree.Path("elsewhere") + "\\");
                 EXPECT_TRUE(MoveFileExA(tree.Path("dst/d/sub").c_str(), tree.Path("moved").c_str(), 0));
             }},
        {.label = "a name this copier wrote, in other letter case, is not written again",
         .arrange =
             [](Tree& tree) {
                 tree.Write("src/first", "written first");
                 tree.Write("src/a.txt", "alpha");
             },
         .source = "src/a.txt",
         .target = "dst/a.txt",
         .code = ERROR_ALREADY_EXISTS,
         .earlier = {{"src/first", "dst/A.TXT"}}},
    };
}

}  // namespace copier_cases
