// The clipboard watcher: every 0.9 seconds, while monitoring is on, a new
// single link on the clipboard is added at once or offered in the add dialog.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "engine/manager.h"
#include "desktop/desktop.h"
#include "desktop/tray_rules.h"
#include "desktop/windows/shell_windows.h"

namespace bdx {

using namespace std::chrono_literals;

clipboardWatch& clipWatch() {
  static clipboardWatch w;
  return w;
}

std::optional<std::string> readClipboardText() {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> out;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (void* p = GlobalLock(data)) {
      SIZE_T size = GlobalSize(data);
      if (size >= 2) {
        std::string block(static_cast<const char*>(p), std::min<SIZE_T>(size, kClipboardReadLimit));
        out = decodeClipboardBytes(block);
      }
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return out;
}

clipboardDeps clipboardWatcherDeps(Manager& m) {
  clipboardDeps deps;
  deps.settings = [&m]() -> std::optional<clipboardDeps::settingsView> {
    Settings s = m.GetSettings();
    return clipboardDeps::settingsView{s.ClipMonitor, s.ClipMode};
  };
  deps.readClipboard = readClipboardText;
  deps.addTask = [&m](const std::string& link) -> std::optional<std::string> {
    auto r = m.AddTask(link, "", 0);
    return r.err;
  };
  deps.balloon = trayBalloon;
  deps.prompt = [](const std::string& link) {
    // The window comes forward first; the dialog opens in it after.
    showWVWindow();
    wvEvalInPage(clipPromptScript(link));
  };
  return deps;
}

void clipboardWatcher(Manager& m, std::stop_token stop) {
  const clipboardDeps deps = clipboardWatcherDeps(m);
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lk(mu);
  for (;;) {
    // 0.9 seconds between passes; a stop request ends the wait at once.
    wake.wait_for(lk, stop, 900ms, [] { return false; });
    if (stop.stop_requested()) return;
    clipboardPass(clipWatch(), deps);
  }
}

}  // namespace bdx
