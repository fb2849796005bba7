// What the routes ask of the desktop they run on: opening things, the
// default-handler and autostart registrations, the extension help, the
// window and the folder chooser. The desktop layer fills the one port before
// the listener opens (installDesktop); until then, and for whatever a
// platform lacks, every call does nothing and answers "no".
#pragma once

#include <functional>
#include <string>

namespace bdx {

struct AssocParts {
  bool magnet = false;
  bool torrent = false;
  bool protocol = false;
};

struct browserExtResult {
  std::string browser;
  std::string name;
  bool launched = false;
  std::string folder;
  bool copied = false;
  std::string message;
};

struct PickFolderResult {
  std::string path;
  bool ok = false;
  // No chooser could be shown at all (Linux without a portal, zenity or
  // kdialog): the page offers a text field for the path instead.
  bool unavailable = false;
};

struct DesktopPort {
  // Opens a folder in the file manager; not awaited, failures ignored.
  std::function<void(const std::string& folder)> openFolder = [](const std::string&) {};
  // Opens a local file, or a target, with the default application; true when started.
  std::function<bool(const std::string& path)> openLocalFile = [](const std::string&) { return false; };
  std::function<bool(const std::string& target)> shellOpen = [](const std::string&) { return false; };
  // Scans a file or folder with the system's anti-malware scanner and waits.
  std::function<void(const std::string& path)> scanWithDefender = [](const std::string&) {};
  // Whether this program is the default for magnet links, .torrent files and its URL scheme.
  std::function<AssocParts()> defaultAssocParts = [] { return AssocParts{}; };
  // Makes this program the default handler for the three.
  std::function<void()> applyDefaultTool = [] {};
  std::function<bool()> autoStartEnabled = [] { return false; };
  // Registers (on) or removes (off) the log-on autostart entry.
  std::function<void(bool on)> applyAutoStart = [](bool) {};
  // The display name of a browser key ("chrome", "edge", "firefox"), or empty.
  std::function<std::string(const std::string& key)> browserDisplayName = [](const std::string&) {
    return std::string();
  };
  std::function<browserExtResult(const std::string& key)> openBrowserExtensions = [](const std::string& key) {
    browserExtResult r;
    r.browser = key;
    return r;
  };
  // Raises the program's window (Windows); the page is in the browser elsewhere.
  std::function<void()> show;
  // Ends the program as a termination signal would: every task stops, the
  // state is saved, the process exits.
  std::function<void()> quit;
  // The desktop's folder chooser; empty when this desktop has none.
  std::function<PickFolderResult(const std::string& initial)> pickFolder;
  // A link seen on the clipboard, handed to the window's clipboard watch.
  std::function<void(const std::string& text)> clipSeed;
};

// The program's one port. Filled by start-up before the listener opens and
// not changed afterwards.
DesktopPort& desktopPort();

}  // namespace bdx
