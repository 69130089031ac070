// Destinations that fold letter case: there two names that differ only in
// case (or in the spelling the file system folds) are one file, and device
// and inode numbers cannot always tell (a FUSE file system may give each
// spelling a number of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::posix {

// Whether the file system of the directory dir (any descriptor of it, O_PATH
// included) takes names that differ only in letter case for one. File
// systems it does not know are asked with a file of a temporary name.
bool FoldsLetterCase(int dir);

// The same, asked without writing anything into a directory that holds
// anything (the roots' test: the destination root may be the source under
// another spelling): true where that cannot tell.
bool MayFoldLetterCase(int dir);

// The same, asked without writing anything anywhere (a dry run): true
// where that cannot tell, so that nothing is taken for up to date on a guess.
bool MayFoldWithoutWriting(int dir);

// name with letter case folded: UTF-8 characters upper-cased one by one,
// bytes that are no UTF-8 kept as they are.
std::string FoldedName(std::string_view name);

// KeyOfBytes(FoldedName(name)), without a string made for each name where
// it is plain ASCII: an update run keys every file it finds up to date.
std::uint64_t KeyOfFoldedName(std::string_view name);

}  // namespace platform::posix
