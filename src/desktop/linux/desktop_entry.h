// The texts of the two desktop entries the Linux build writes.
#pragma once

#include <string>

namespace bdx {

// A program path as one quoted argument of an Exec line. Ordinary paths stay as
// they are; the characters that the desktop-entry format gives a meaning are
// escaped, so no path can change what the line runs.
std::string desktopExecArg(const std::string& program);

// The handler entry (magnet links, .torrent files, the brindlex: scheme).
std::string handlerEntryText(const std::string& program);
// The log-on entry; `silent` adds the tray option.
std::string autostartEntryText(const std::string& program, bool silent);

}  // namespace bdx
