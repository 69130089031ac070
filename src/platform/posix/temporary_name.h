// A name that a file carries only until it is complete or in its place:
// kept under the final name in the end, or removed when it goes.
#pragma once

#include <functional>
#include <string>

namespace platform::posix {

class TemporaryName {
public:
    TemporaryName() = default;
    TemporaryName(TemporaryName&& other) noexcept;
    TemporaryName& operator=(TemporaryName&& other) noexcept;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName();

    // Makes something under a free name in dir, trying names until make
    // (which returns 0 or errno) finds one not taken. Empty on failure, with
    // errno.
    static TemporaryName Make(int dir, const std::function<int(const char* name)>& make);

    bool empty() const { return name_.empty(); }
    const char* c_str() const { return name_.c_str(); }
    // Renames what carries the name over name in the same directory; on
    // failure it is removed, errno kept.
    bool KeepAs(const std::string& name);
    // The same where name is free only; EEXIST where it is taken.
    bool KeepAsNew(const std::string& name);

private:
    int dir_ = -1;
    std::string name_;
};

}  // namespace platform::posix
