// The update check's listings on Win32: the entries of one directory at a
// time, and the step in which a file system keeps times.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform::os {

// The step in nanoseconds in which the file system at dir keeps last write
// times: 2 s on FAT, 10 ms on exFAT, the system's unit of 100 ns elsewhere
// (and where the system cannot tell). The last volume asked about is kept.
// The file system's name is asked through a handle: asked by its root's
// name, an emulator reads the device for the label and complains on
// standard error where it may not.
class TimeSteps {
public:
    std::int64_t Of(const std::string& dir);

private:
    std::string volume_;
    static constexpr std::int64_t kUnit = 100;
    std::int64_t step_ = kUnit;
};

// The entries of one directory at a time, from one listing: size, time and
// attributes of every file for the price of one call, where asking per file
// would cost a call each. The directory in hand is kept until another is
// asked for; once the run has copied a file (time has passed, and what was
// listed may have changed) it is no longer fresh.
class ListedDirectory {
public:
    struct Entry {
        DWORD attributes;
        std::uint64_t size;
        std::uint64_t time;  // last write, in 100 ns steps
    };

    // The same facts of the file at path alone; false where the system has none.
    static bool Describe(const std::string& path, Entry& entry);

    // The entry for the file at path, or null when the listing has none:
    // the name itself where it is listed, else the one name that folds
    // alike, which the system opens for it; where several fold alike (a
    // case-sensitive directory), the system's choice is not known.
    const Entry* Find(const std::string& path);
    bool Fresh() const { return fresh_; }
    void Outdate() { fresh_ = false; }

    // The time step of the directory last found in, asked of the system the
    // first time it is needed there.
    std::int64_t Step() {
        if (step_ == 0) step_ = steps_.Of(dir_);
        return step_;
    }

private:
    // Listed through the wide functions, as the scan lists: the ANSI
    // listing maps a name to a look-alike, which may be another file's.
    void Read(const std::string& dir);

    struct Listed {
        std::string name;
        Entry entry;
    };

    std::string dir_ = std::string(1, '\0');  // no directory yet
    // By folded name, every name that folds alike.
    std::map<std::string, std::vector<Listed>> entries_;
    TimeSteps steps_;
    std::int64_t step_ = 0;  // not asked yet
    bool fresh_ = false;
};

}  // namespace platform::os
