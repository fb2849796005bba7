// Where the program keeps its state: its own folder when that is writable
// (a portable install), else ".valtrune" in the home folder.
#pragma once

#include <string>

namespace bdx {

std::string resolveStateDir();

// The lock file inside the state folder.
inline constexpr const char* kStateLockName = "valtrune.lock";

// Makes this process the only one using the state folder, for the rest of its
// life: two would each write their own state over the other's. When another
// process holds it, this one logs the fact and ends with a fatal message
// (status 1) before it reads or writes any state.
void lockStateDir(const std::string& dir);

}  // namespace bdx
