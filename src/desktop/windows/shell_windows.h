// The Windows shell: the main window, the tray icon with its balloons, the
// clipboard watcher, the folder dialogs and what the shell does on the
// engine's events. Start-up hands it the Manager; nothing here reaches the
// engine any other way.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "api/desktop_port.h"
#include "api/process_values.h"
#include "desktop/clipboard_rules.h"
#include "engine/engine_events.h"
#include "desktop/window_rules.h"
#include "desktop/windows/webview_host.h"

namespace bdx {

class Manager;

// A signal that is released once and then stays released.
class oneShot {
 public:
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool released() const {
    std::lock_guard lk(mu_);
    return released_;
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return released_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// ---- main window ----
// The main window runs on the main thread (runWVWindow); show, quit and the
// folder dialog may be asked for from any thread, before the window exists
// too: a show asked early opens the window shown, a quit asked early means it
// never opens, and a dialog asked early has no owner window.
extern std::atomic<HWND> wvHWND;
extern WNDPROC wvOrigProc;
extern std::atomic<bool> wvReallyQuit;
// How the view is made; tests put a window without a browser here.
extern std::function<std::unique_ptr<wvView>(const wvOptions&)> wvCreateView;

// The shell on the main thread: the tray and the clipboard watcher on their
// own threads, the window until it is closed or quit, then the tray and the
// watcher are ended and joined.
void runShell(Manager& m);
// The window and its message loop; returns once the window is gone (a close
// that does not hide to the tray, or a quit), or at once when a quit came
// first. Without the embedded browser the page opens in the user's browser
// and this waits for a quit.
void runWVWindow(Manager& m);
void showWVWindow();
// Runs a script in the page, on the window's thread; nothing without a window.
void wvEvalInPage(const std::string& script);
void quitWVApp();
LRESULT CALLBACK wvWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
// gui-window.json in the state folder.
std::string wvBoundsPath(const std::string& stateDir);
std::optional<wvBoundsFile> wvLoadBounds(const std::string& stateDir);
void wvSaveBoundsNow();
wvRect wvWorkArea();
void wvSetWindowIcons(HWND h);
PickFolderResult shellPickFolder(const std::string& initial);

// ---- tray icon and balloons ----
extern std::atomic<HWND> trayHWND;
// The icon's thread: its hidden window and message loop, until trayTeardown.
// `ready` is released once the icon is up (or could not be made).
void trayHost(Manager& m, oneShot& ready);
LRESULT CALLBACK trayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
void trayMenu(HWND h, Manager& m);
// Shown by the tray's own thread; callable from any thread, never waits.
void trayBalloon(const std::string& title, const std::string& text);
// Ends the icon's message loop; the caller then joins its thread.
void trayTeardown();

// ---- clipboard ----
clipboardWatch& clipWatch();
std::optional<std::string> readClipboardText();
// What the watcher's passes use: the Manager, the clipboard, the tray, the window.
clipboardDeps clipboardWatcherDeps(Manager& m);
// A pass every 0.9 seconds until `stop` is requested.
void clipboardWatcher(Manager& m, std::stop_token stop);

// ---- engine events ----
// A finished task: the anti-malware scan when the settings ask for it (on the
// events' own worker thread, never the engine's) and the tray's balloon.
class shellEvents : public EngineEvents {
 public:
  explicit shellEvents(Manager& m);
  // Scans still waiting are dropped; the one running is waited for.
  ~shellEvents() override;
  void taskCompleted(const TaskPtr& t) override;

 private:
  void scanLoop(std::stop_token stop);
  Manager& m_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> scans_;  // paths waiting for the scanner, under mu_
  std::jthread worker_;            // last: started once the rest exists
};

// ---- folder dialogs ----
struct folderPick {
  std::string path;
  bool ok = false;
  std::optional<std::string> error;
};
folderPick browseForFolderH(HWND owner, const std::string& title, const std::string& initial);
folderPick pickFolderModernH(HWND owner, const std::string& title, const std::string& initial);
folderPick browseForFolderLegacyH(HWND owner, const std::string& title, const std::string& initial);

// ---- shell operations ----
void messageBox(const std::string& title, const std::string& text, unsigned style);
void scanWithDefender(const std::string& path);
std::string findMpCmdRun();

}  // namespace bdx
