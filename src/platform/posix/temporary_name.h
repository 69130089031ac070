// A name that a file carries only until it is complete or in its place:
// kept under the final name in the end, or discarded; either by an explicit
// call, whose failure the caller reports.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/posix/error.h"

namespace platform::posix {

class TemporaryName {
public:
    TemporaryName() = default;
    TemporaryName(TemporaryName&& other) noexcept;
    TemporaryName& operator=(TemporaryName&& other) noexcept;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    // One neither kept nor discarded (an exception passed by) is removed
    // here, as the last resort: nobody is left to tell.
    ~TemporaryName();

    // Makes something under a free name in dir, trying names until make
    // finds one not taken. Empty on failure, with errno.
    static TemporaryName Make(int dir, const std::function<Error(const char* name)>& make);

    bool empty() const { return name_.empty(); }
    const char* c_str() const { return name_.c_str(); }
    // Renames what carries the name over name in the same directory; on
    // failure it still carries the temporary name.
    Error KeepAs(const std::string& name);
    // The same where name is free only; EEXIST where it is taken.
    Error KeepAsNew(const std::string& name);
    // Removes what carries the name, while that is still what was made
    // under it (another process may have put something else there since);
    // nothing for an empty one.
    Error Discard();

private:
    Error RemoveIfMade() const;

    int dir_ = -1;
    std::string name_;
    dev_t device_ = 0;  // what was made under the name
    ino_t inode_ = 0;
    mode_t type_ = 0;  // its kind too: numbers freed meanwhile are given again
};

}  // namespace platform::posix
