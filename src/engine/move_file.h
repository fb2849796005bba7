// Moving one file, also to another file system.
#pragma once

#include <optional>
#include <string>

namespace bdx {

// Moves `src` to `dst`, never replacing a file at `dst`. Within one file system
// this is a rename; across file systems the file is copied to a temporary name
// beside `dst`, synced, renamed into place and only then is `src` deleted, so
// an interruption never leaves two half files. Returns the error text, or nothing.
std::optional<std::string> moveFile(const std::string& src, const std::string& dst);

}  // namespace bdx
