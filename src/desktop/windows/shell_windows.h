// The Windows shell: the main window, the tray icon with its balloons, the
// clipboard watcher and the folder dialogs, and the state they share.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/process_values.h"
#include "desktop/clipboard_rules.h"
#include "desktop/window_rules.h"
#include "desktop/windows/webview_host.h"

namespace bdx {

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
extern std::atomic<wvView*> wvViewPtr;  // wvView: absent in the browser fallback
extern std::atomic<HWND> wvHWND;
extern WNDPROC wvOrigProc;
extern std::atomic<bool> wvReallyQuit;
extern oneShot wvFallback;
// How the view is made; tests put a window without a browser here.
extern std::function<std::unique_ptr<wvView>(const wvOptions&)> wvCreateView;

void runShell();
void runWVWindow();
void showWVWindow();
void quitWVApp();
LRESULT CALLBACK wvWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
std::string wvBoundsPath();
std::optional<wvBoundsFile> wvLoadBounds();
void wvSaveBoundsNow();
wvRect wvWorkArea();
void wvSetWindowIcons(HWND h);
PickFolderResult shellPickFolder(const std::string& initial);

// ---- tray icon and balloons ----
extern std::atomic<HWND> wvTrayHWND;
extern oneShot wvTrayReady;
extern oneShot wvTrayDone;
void trayHost();
LRESULT CALLBACK wvTrayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
void wvTrayMenu(HWND h);
void trayBalloon(const std::string& title, const std::string& text);
void trayTeardown();
[[noreturn]] void completionWatcher();

// ---- clipboard ----
clipboardWatch& clipWatch();
std::optional<std::string> readClipboardText();
// What the watcher's passes use: the Manager, the clipboard, the tray, the window.
clipboardDeps clipboardWatcherDeps();
[[noreturn]] void clipboardWatcher();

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
