// The copy engine: the job state, the scan and the copy pass.
#pragma once

#include <memory>
#include <string>

#include "platform/string_list.h"

namespace zarnCopyBase {

using platform::StringList;

// Both end with the path delimiter once the driver has settled them.
extern std::string SourceRoot;
extern std::string DestRoot;
// Full source paths in scan order; exists between CreateFileList and FreeFileList.
extern std::unique_ptr<StringList> FileList;

void CreateFileList();
// Safe to call more than once.
void FreeFileList();
// Fills FileList from SourceRoot when it is an existing directory; with the
// switch S the whole tree. Otherwise, where the system counts that a
// failure, SourceRoot itself is listed as refused.
void BuildFileList();
// Appends every file of Dir, and with Recurse of its subdirectories (except
// those whose name begins with a full stop, where the system passes over
// them), to List; where the system's copiers make empty directories, each
// subdirectory too, ending with the delimiter, ahead of its entries. A
// directory that cannot be listed, a name the system would take for another,
// and a directory reached through a link that leads to one entered already
// (above it, or through another link), is appended as refused, in the place
// its files would have had. An entry the command line leaves out is passed
// over, a directory not entered.
void ScanDir(std::string Dir, StringList& List, bool Recurse);
// Copies every listed file to its place under DestRoot and makes every
// listed directory, reporting each failure (refused entries included; a
// directory that cannot be made covers its entries); stops at the first one
// unless the switch C is given. True when nothing failed.
bool CopyFileList();

}  // namespace zarnCopyBase
