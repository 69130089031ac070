// floorcopy SOURCE DEST
//
// The floor for the Windows build: the system calls a recursive copy cannot do
// without, and nothing else. It lists SOURCE with FindFirstFileA/FindNextFileA
// (leaving out subdirectories whose name begins with '.'), then copies every
// file with CopyFileA, creating each destination directory once with
// CreateDirectoryA just before its first file. No check asks the file system
// whether a directory exists: remembering what was made is the cheapest way.
//
// The parent of DEST must exist; DEST itself may. Prints "N files copied;
// M errors." and ends with 0 when nothing failed.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Dir {
    std::string source;  // ends with a backslash
    std::string dest;    // ends with a backslash
    std::size_t parent;  // index in the list; the root is its own parent
    bool made;
};

struct File {
    std::size_t dir;
    std::string name;
};

std::vector<Dir> dirs;
std::vector<File> files;

std::string WithBackslash(std::string path) {
    if (path.empty() || path.back() != '\\') path += '\\';
    return path;
}

void Scan(std::size_t dirIndex) {
    const std::string pattern = dirs[dirIndex].source + "*.*";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            files.push_back({dirIndex, name});
        } else if (!name.empty() && name.front() != '.') {
            dirs.push_back({dirs[dirIndex].source + name + '\\', dirs[dirIndex].dest + name + '\\',
                            dirIndex, false});
            Scan(dirs.size() - 1);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// Parents first, so that one call per directory is enough. The destination
// root may exist already; any other directory is new in a fresh destination,
// but an existing one is no failure either.
bool MakeDir(std::size_t dirIndex) {
    Dir& dir = dirs[dirIndex];
    if (dir.made) return true;
    if (dir.parent != dirIndex && !MakeDir(dir.parent)) return false;
    if (!CreateDirectoryA(dir.dest.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    dir.made = true;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: floorcopy SOURCE DEST\n", stderr);
        return 2;
    }
    dirs.push_back({WithBackslash(argv[1]), WithBackslash(argv[2]), 0, false});
    Scan(0);

    unsigned long copied = 0;
    unsigned long errors = 0;
    for (const File& file : files) {
        const Dir& dir = dirs[file.dir];
        const std::string source = dir.source + file.name;
        const std::string dest = dir.dest + file.name;
        if (MakeDir(file.dir) && CopyFileA(source.c_str(), dest.c_str(), FALSE)) {
            ++copied;
        } else {
            ++errors;
            std::printf("failed with code %lu:\n  %s\n  %s\n", GetLastError(), source.c_str(),
                        dest.c_str());
        }
    }
    std::printf("%lu files copied; %lu errors.\n", copied, errors);
    return errors == 0 ? 0 : 1;
}
