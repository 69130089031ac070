// Making sure a directory exists, creating the missing levels of its chain.
#pragma once

#include <string>
#include <string_view>

#include "platform/path_text.h"

namespace platform {

struct DirectoryOps {
    bool (*exists)(const std::string& path, void* context);
    bool (*create)(const std::string& path, void* context);  // true when created
    void* context = nullptr;
};

// Length of the part of path that is never created: a drive (X: or X:\), the
// root delimiter, or a UNC share root (\\server\share\); 0 for a relative path.
std::size_t RootLength(std::string_view path, const PathRules& rules);

// Makes sure the directory exists, creating missing levels from the outermost
// inwards, relative paths included. Trailing delimiters are ignored; roots,
// "." and ".." are never created. Returns false when a creation failed (the
// levels made before it stay). Raises EInOutError 3 for an empty path.
bool ForceDirectories(std::string_view path, const PathRules& rules, const DirectoryOps& ops);

}  // namespace platform
