// The desktop side of the program, which both builds provide under the same
// names: the platform ends of start-up, opening things through the desktop,
// the default-handler registration, autostart and the browser-extension help.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/desktop_port.h"

namespace bdx {

class Manager;
class EngineEvents;

// ---- the platform ends of start-up ----
// -version: printed on Linux, shown in a message box on Windows.
void showVersion();
// A fatal start-up error: shown to the user, then the process ends with status 1.
[[noreturn]] void fatalErr(const std::string& msg);
// Another instance serves the port and this start has no target for it.
// `raiseRunning` asks that instance to show its window (true when it did);
// the desktop calls it where the running instance has a window to show.
void surfaceRunningInstance(const std::function<bool()>& raiseRunning);
// A launch target was handed to the running instance (Windows: raise its window).
void afterTargetForwarded(const std::function<bool()>& raiseRunning);
// Fills the port the routes use with this desktop's services. Called before
// the listener opens, so no request ever sees a port half filled.
void installDesktop(DesktopPort& port, Manager& m);
// What the desktop does on the engine's events (Windows: the anti-malware
// scan of finished files, when the settings ask for it; the tray). Registered
// with the Manager before it starts.
std::unique_ptr<EngineEvents> desktopEvents(Manager& m);
// The main thread's part once the listener serves: returns when the program
// is to end (a termination signal, the tray's quit, the quit route), with the
// exit status. The caller then stops everything.
int runDesktop(Manager& m);

// ---- the services behind the port ----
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
// The display name of a browser key ("chrome", "edge", "firefox"), or empty.
std::string browserDisplayName(const std::string& key);
browserExtResult openBrowserExtensions(const std::string& browserKey);
// Linux: the desktop's folder chooser (the portal, zenity or kdialog).
PickFolderResult chooseFolderOnDesktop(const std::string& initialFolder);

// Fills the port's entries that are the same on every desktop (the services
// above); installDesktop adds the platform's own.
void installCommonDesktop(DesktopPort& port);

}  // namespace bdx
