// Folders that downloads must never go into. A file there is read or run by
// the system or the desktop without anyone opening it (an autostart entry, a
// shell's start-up file, a program in a system folder), so a download folder
// there would let whoever names the file, a site or a page, run code on the
// user's account.
#pragma once

#include <string>

namespace bdx::platform {

enum class FolderRisk {
  None,
  // A hidden folder of the home folder (any part below home that starts
  // with "."; on Windows also one marked hidden, such as AppData, but for the
  // user's temporary folder inside it), or the desktop's configuration, data
  // and autostart folders wherever they are.
  Hidden,
  // The system's own folders (/etc, /usr, ... ; the Windows and program folders).
  System,
};

// The risk of an absolute folder, judged by its path as written and by the
// path it resolves to through links.
FolderRisk downloadFolderRisk(const std::string& folder);

}  // namespace bdx::platform
