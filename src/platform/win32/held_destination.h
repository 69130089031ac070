// The chain of destination directories a Win32 run writes into, held open
// from the destination root down: see held_destination.cpp for the rule.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace platform::os::held {

// Enter's answer for a directory that does not stand, which the copy
// reports in its own words; otherwise 0 or the system's code to report.
constexpr int kMissing = -1;

// Nothing learnt below other roots holds below these.
void SetRoots(const std::string& sourceRoot, const std::string& destRoot);
// 0 when files may be written into dir (which ends with the delimiter): it
// is held, and so is every level down to it. Otherwise kMissing, or the
// code to report.
int Enter(const std::string& dir);
// dir (which ends with the delimiter) was just made by the run.
void Made(const std::string& dir);
// Whether the destination root is the source root: every file would be
// copied onto itself.
bool RootIsSource();
// The key of a path the run writes, by its part below the destination root
// (the root's short and long spellings give one key); the second takes the
// path's long form.
std::uint64_t WrittenKey(const std::string& path);
std::uint64_t WrittenKeyOfLongName(const std::string& longName);

}  // namespace platform::os::held
