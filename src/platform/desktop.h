// Desktop operations that both builds provide under the same names: opening
// things through the desktop, the default-handler registration, autostart and
// the browser-extension help.
#pragma once

#include <string>

namespace bdx {

// Opens a page in the user's browser; not awaited, failures ignored.
void openBrowser(const std::string& url);
// Opens a folder in the desktop's file manager; not awaited, failures ignored.
void openFolder(const std::string& folder);
// Opens a target with the desktop's default application; true when that was started.
bool shellOpen(const std::string& target);
bool openLocalFile(const std::string& path);

struct AssocParts {
  bool magnet = false;
  bool torrent = false;
  bool protocol = false;
};
// Whether this program is the desktop's default for magnet links, .torrent files
// and its own URL scheme. Asks the system every time; callers cache.
AssocParts defaultAssocParts();
// Makes this program the default handler for the three, then drops the
// default-status cache so the next status shows the new state.
void applyDefaultTool();

bool autoStartEnabled();
// Registers (on) or removes (off) the log-on autostart entry; the command
// carries the tray option while `autostartSilent` is set.
void applyAutoStart(bool on);

struct browserExtResult {
  std::string browser;
  std::string name;
  bool launched = false;
  std::string folder;
  bool copied = false;
  std::string message;
};
// The display name of a browser key ("chrome", "edge", "firefox"), or empty.
std::string browserDisplayName(const std::string& key);
browserExtResult openBrowserExtensions(const std::string& browserKey);

}  // namespace bdx
