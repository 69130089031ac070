// One file's copy on Win32 that is counted only when what was read is one
// version of the source.
#pragma once

#include <string>

namespace platform::os {

// Copies source to target, which must not exist (the system's copy, which
// fails with the name taken), and tells whether the copy is whole: the
// source's size and last write time, asked just before and just after, agree.
// A copy that another program's write may have mixed from two versions is
// removed and made again, at most twice more; then it is removed and the
// failure is ERROR_FILE_INVALID, whose system text tells that the file was
// changed from outside while it was open. False with the reason in
// LastError; nothing of the copy stays at target then.
bool CopyWhole(const std::string& source, const std::string& target);

// Removes a copy of the run's own, which carries the source's attributes
// (read-only included), keeping the caller's error.
void RemoveOwnCopy(const std::string& name);

}  // namespace platform::os
