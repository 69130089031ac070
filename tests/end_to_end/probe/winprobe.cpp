// winprobe: prints what the system under test says, so that the end-to-end
// tests compare the program with the system's own answers instead of texts
// and orders remembered from one system version.
//
//   winprobe msg N             FormatMessageA's text for code N (raw bytes,
//                              nothing printed when the system has none)
//   winprobe acp               GetACP() in decimal
//   winprobe oem HEX           CharToOemA of the bytes given in hexadecimal
//   winprobe list DIR...       for each DIR, the names the system lists for
//                              DIR\*.*, in its order, each ended by LF, and
//                              then an empty line (also when the listing
//                              cannot start). Names go through the ANSI code
//                              page without look-alikes: a character it
//                              lacks becomes its default character
//   winprobe listattr HEX...   like list, for directories given in hex, each
//                              name preceded by its attribute word in
//                              decimal and a space; a listing that failed
//                              ends with "! " and the system's code
//   winprobe cmdline           GetCommandLineA() as it is
//   winprobe mkdir HEX         CreateDirectoryA on the path given in hex;
//                              prints 0 or the system's error code
//   winprobe copy SRC DST      CopyFileA(SRC, DST, FALSE); prints 0 or the
//                              system's error code
//   winprobe copyhex SRC DST.. CopyFileA for each pair of paths given in
//                              hex; prints 0 or the error code for each
//   winprobe mkdirs HEX...     CreateDirectoryA on each path given in hex,
//                              in order; prints 0 or the error code for each
//   winprobe getattr PATH...   GetFileAttributesA of each PATH in decimal
//   winprobe setattr N PATH... SetFileAttributesA(PATH, N) for each PATH;
//                              prints 0 or the system's error code for each
//   winprobe stdtype           GetFileType of the standard output handle on
//                              standard error: 0 unknown, 1 disk, 2 char,
//                              3 pipe; "none" when there is no handle
//   winprobe spawn MODE HEX    runs the command line given in hex, byte for
//                              byte, with this standard output (MODE
//                              inherit), no standard output handle (MODE
//                              null) or an invalid one (MODE invalid);
//                              standard input and error are passed on;
//                              exits with the child's exit code
//   winprobe write HEX         WriteFile of the bytes to standard output;
//                              prints 0 or the system's error code on
//                              standard error
//   winprobe renamewhile FROM TO START END
//                              waits until the file START exists, then
//                              tries MoveFileExA(FROM, TO) over and over
//                              until the file END exists (a minute at most
//                              either way) and prints "tries N moved M",
//                              then each other error code met, once, in
//                              the order met: a renamer racing a program
//                              that writes into FROM
//   winprobe hold              prints "ready" and a line feed, then waits
//                              until standard input ends: while it waits,
//                              the Wine server it uses stays up, so a
//                              program started meanwhile under lower limits
//                              does not start a server of its own under them
//   winprobe holdopen PATH     opens PATH for reading, shared for reading
//                              only, prints "ready" (or the system's error
//                              code) and a line feed, then waits until
//                              standard input ends: a file in use
//
// Arguments are taken from the C run-time's argv, which is good enough for
// the plain ASCII paths the tests hand over; names with other bytes go as hex.
// Everything goes out through WriteFile on the standard handles, unconverted.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Put(DWORD which, const std::string& bytes) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

void Out(const std::string& bytes) { Put(STD_OUTPUT_HANDLE, bytes); }

std::string Decimal(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lu", value);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FromHex(const char* hex, std::string& bytes) {
    const std::size_t length = std::strlen(hex);
    if (length % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < length; i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

// Either "0" or the error code of the call that just failed.
std::string Outcome(BOOL ok) { return Decimal(ok ? 0UL : GetLastError()) + "\n"; }

// A copy of a standard handle that a child process inherits.
HANDLE Inheritable(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return handle;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return handle;
    }
    return copy;
}

// Calls visit(attributes, name) for every entry the system lists for the
// directory dir, names in the ANSI code page without look-alikes. Returns 0,
// or the system's code when the listing could not start or broke off (a
// directory that stands but matches nothing is empty, not failed).
template <class Visit>
DWORD ListDirectory(std::string dir, Visit visit) {
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    const std::string directory = dir;
    dir += "*.*";
    std::wstring pattern(dir.size() + 1, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, dir.c_str(), -1, pattern.data(), static_cast<int>(pattern.size())) == 0) {
        return GetLastError();
    }
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(directory.c_str());
        const bool stands = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return error == ERROR_FILE_NOT_FOUND && stands ? 0 : error;
    }
    do {
        char name[MAX_PATH * 2 + 2];
        int length =
            WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, data.cFileName, -1, name, sizeof name, nullptr, nullptr);
        if (length == 0)
            length = WideCharToMultiByte(CP_ACP, 0, data.cFileName, -1, name, sizeof name, nullptr, nullptr);
        visit(data.dwFileAttributes, std::string(name, length > 0 ? static_cast<std::size_t>(length - 1) : 0));
    } while (FindNextFileW(search, &data));
    const DWORD end = GetLastError();
    FindClose(search);
    return end == ERROR_NO_MORE_FILES ? 0 : end;
}

int Usage();

// Each subcommand takes the arguments after its name.

int Message(int, char** args) {
    // The program under test asks in US English after setting its thread
    // locale, with language 0; ask the same way.
    SetThreadLocale(1033);
    char buffer[256];
    const DWORD length = FormatMessageA(0x3200, nullptr, static_cast<DWORD>(std::strtoul(args[0], nullptr, 10)), 0,
                                        buffer, sizeof buffer, nullptr);
    Out(std::string(buffer, length));
    return 0;
}

int AnsiCodePage(int, char**) {
    Out(Decimal(GetACP()) + "\n");
    return 0;
}

int Oem(int, char** args) {
    std::string bytes;
    if (!FromHex(args[0], bytes)) return Usage();
    std::string converted(bytes.size() + 1, '\0');
    CharToOemA(bytes.c_str(), converted.data());
    converted.resize(bytes.size());
    Out(converted);
    return 0;
}

int List(int count, char** args) {
    std::string names;
    for (int i = 0; i < count; ++i) {
        ListDirectory(args[i], [&](DWORD, const std::string& name) { names += name + "\n"; });
        names += '\n';
    }
    Out(names);
    return 0;
}

int ListWithAttributes(int count, char** args) {
    // Names the code page cannot carry come back altered, so the caller
    // cannot tell files from directories on its own side: the attribute
    // word the listing gives settles it.
    std::string lines;
    for (int i = 0; i < count; ++i) {
        std::string pattern;
        if (!FromHex(args[i], pattern)) return Usage();
        const DWORD failed = ListDirectory(pattern, [&](DWORD attributes, const std::string& name) {
            lines += Decimal(attributes) + " " + name + "\n";
        });
        if (failed != 0) lines += "! " + Decimal(failed) + "\n";
        lines += '\n';
    }
    Out(lines);
    return 0;
}

int CommandLine(int, char**) {
    Out(GetCommandLineA());
    return 0;
}

int MakeDirectory(int, char** args) {
    std::string path;
    if (!FromHex(args[0], path)) return Usage();
    Out(Outcome(CreateDirectoryA(path.c_str(), nullptr)));
    return 0;
}

int Copy(int, char** args) {
    Out(Outcome(CopyFileA(args[0], args[1], FALSE)));
    return 0;
}

int CopyHex(int count, char** args) {
    if (count % 2 != 0) return Usage();
    std::string codes;
    for (int i = 0; i < count; i += 2) {
        std::string source, destination;
        if (!FromHex(args[i], source) || !FromHex(args[i + 1], destination)) return Usage();
        codes += Outcome(CopyFileA(source.c_str(), destination.c_str(), FALSE));
    }
    Out(codes);
    return 0;
}

int MakeDirectories(int count, char** args) {
    std::string codes;
    for (int i = 0; i < count; ++i) {
        std::string path;
        if (!FromHex(args[i], path)) return Usage();
        codes += Outcome(CreateDirectoryA(path.c_str(), nullptr));
    }
    Out(codes);
    return 0;
}

int GetAttributes(int count, char** args) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += Decimal(GetFileAttributesA(args[i])) + "\n";
    Out(lines);
    return 0;
}

// 0 when the system tells where the directory at PATH lies (links
// resolved), however long that path, or its error code.
int FinalPath(int, char** args) {
    const HANDLE handle = CreateFileA(args[0], 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Out(Outcome(FALSE));
        return 0;
    }
    std::string path(3 * 32768, '\0');
    const DWORD length = GetFinalPathNameByHandleA(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    Out(Outcome(length > 0 && length < path.size()));
    CloseHandle(handle);
    return 0;
}

int SetAttributes(int count, char** args) {
    const DWORD attributes = static_cast<DWORD>(std::strtoul(args[0], nullptr, 10));
    for (int i = 1; i < count; ++i) Out(Outcome(SetFileAttributesA(args[i], attributes)));
    return 0;
}

int StandardOutputType(int, char**) {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    Put(STD_ERROR_HANDLE, handle == INVALID_HANDLE_VALUE || handle == nullptr ? std::string("none\n")
                                                                              : Decimal(GetFileType(handle)) + "\n");
    return 0;
}

int Spawn(int, char** args) {
    const std::string mode = args[0];
    std::string commandLine;
    if ((mode != "inherit" && mode != "null" && mode != "invalid") || !FromHex(args[1], commandLine)) return Usage();
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = Inheritable(GetStdHandle(STD_INPUT_HANDLE));
    startup.hStdOutput = mode == "inherit" ? Inheritable(GetStdHandle(STD_OUTPUT_HANDLE))
                         : mode == "null"  ? nullptr
                                           : INVALID_HANDLE_VALUE;
    startup.hStdError = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        Put(STD_ERROR_HANDLE, "winprobe: CreateProcessA failed: " + Decimal(GetLastError()) + "\n");
        return 255;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 255;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}

int Write(int, char** args) {
    std::string bytes;
    if (!FromHex(args[0], bytes)) return Usage();
    DWORD written = 0;
    const BOOL ok =
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    Put(STD_ERROR_HANDLE, Outcome(ok));
    return 0;
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

int RenameWhile(int, char** args) {
    const char* from = args[0];
    const char* to = args[1];
    const DWORD deadline = GetTickCount() + 60000;
    const auto before = [&] { return static_cast<LONG>(GetTickCount() - deadline) < 0; };
    while (!Exists(args[2]) && before()) Sleep(1);
    unsigned long tries = 0, moved = 0;
    std::string codes;
    while (Exists(args[2]) && !Exists(args[3]) && before()) {
        ++tries;
        if (MoveFileExA(from, to, 0)) {
            ++moved;
            continue;
        }
        std::string code(1, ' ');
        code += Decimal(GetLastError());
        std::string known = codes;
        known += ' ';
        if (known.find(code + ' ') == std::string::npos) codes += code;
    }
    Out("tries " + Decimal(tries) + " moved " + Decimal(moved) + codes + "\n");
    return 0;
}

int Hold(int, char**) {
    Out("ready\n");
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    return 0;
}

int HoldOpen(int, char** args) {
    const HANDLE file = CreateFileA(args[0], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Out(std::to_string(GetLastError()) + "\n");
        return 1;
    }
    const int held = Hold(0, nullptr);
    CloseHandle(file);
    return held;
}

struct Subcommand {
    const char* name;
    const char* operands;  // as the usage line shows them
    int least;             // arguments after the name
    int most;              // -1: no limit
    int (*run)(int count, char** args);
};

constexpr Subcommand kSubcommands[] = {
    {"msg", "N", 1, 1, Message},
    {"acp", "", 0, 0, AnsiCodePage},
    {"oem", "HEX", 1, 1, Oem},
    {"list", "DIR...", 1, -1, List},
    {"listattr", "HEX...", 1, -1, ListWithAttributes},
    {"cmdline", "", 0, -1, CommandLine},
    {"mkdir", "HEX", 1, 1, MakeDirectory},
    {"copy", "SRC DST", 2, 2, Copy},
    {"copyhex", "SRC DST...", 2, -1, CopyHex},
    {"mkdirs", "HEX...", 1, -1, MakeDirectories},
    {"getattr", "PATH...", 1, -1, GetAttributes},
    {"setattr", "N PATH...", 2, -1, SetAttributes},
    {"finalpath", "PATH", 1, 1, FinalPath},
    {"stdtype", "", 0, 0, StandardOutputType},
    {"spawn", "MODE HEX", 2, 2, Spawn},
    {"write", "HEX", 1, 1, Write},
    {"renamewhile", "FROM TO START END", 4, 4, RenameWhile},
    {"hold", "", 0, 0, Hold},
    {"holdopen", "PATH", 1, 1, HoldOpen},
};

int Usage() {
    std::string line = "usage: winprobe";
    const char* separator = " ";
    for (const Subcommand& command : kSubcommands) {
        line += separator;
        line += command.name;
        if (*command.operands != '\0') line += std::string(" ") + command.operands;
        separator = " | ";
    }
    Put(STD_ERROR_HANDLE, line + "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const int count = argc - 2;
    for (const Subcommand& command : kSubcommands) {
        if (std::strcmp(argv[1], command.name) == 0 && count >= command.least &&
            (command.most < 0 || count <= command.most)) {
            return command.run(count, argv + 2);
        }
    }
    return Usage();
}
