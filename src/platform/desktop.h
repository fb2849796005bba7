// Desktop operations that both builds provide under the same names: opening
// things through the desktop, the default-handler registration, autostart and
// the browser-extension help.
#pragma once

#include <memory>
#include <string>

namespace bdx {

class Manager;
class Task;

// ---- the platform ends of start-up ----
// -version: printed on Linux, shown in a message box on Windows.
void showVersion();
// A fatal start-up error: shown to the user, then the process ends with status 1.
[[noreturn]] void fatalErr(const std::string& msg);
// Another instance serves the port and this start has no target for it.
void surfaceRunningInstance(int port);
// A launch target was handed to the running instance (Windows: raise its window).
void afterTargetForwarded(int port);
// The main thread's part once the listener serves; returns the exit status.
int runDesktop();
// Fills the hooks that this platform serves without a window shell, before
// the listener opens (Linux: the folder chooser). The Windows shell fills its
// own when its window exists.
void installDesktopHooks();
// Called by the transfers after a task became done and was saved (Windows:
// the anti-malware scan, when the settings ask for it).
void afterTaskCompleted(Manager& m, const std::shared_ptr<Task>& t);
// Scans one file or folder with the system's anti-malware scanner and waits;
// the outcome goes to the start-up log. Linux has no scanner: nothing happens.
void scanWithDefender(const std::string& path);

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
