// Where the program keeps its state: its own folder when that is writable
// (a portable install), else ".valtrune" in the home folder.
#pragma once

#include <string>

namespace bdx {

std::string resolveStateDir();

}  // namespace bdx
