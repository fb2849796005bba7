// The clipboard watcher: every 0.9 seconds, while monitoring is on, a new
// single link on the clipboard is added at once or offered in the add dialog.
#include <windows.h>

#include <thread>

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

clipboardDeps clipboardWatcherDeps() {
  clipboardDeps deps;
  deps.settings = []() -> std::optional<clipboardDeps::settingsView> {
    Manager* m = appMgr;
    if (!m) return std::nullopt;
    Settings s = m->GetSettings();
    return clipboardDeps::settingsView{s.ClipMonitor, s.ClipMode};
  };
  deps.readClipboard = readClipboardText;
  deps.addTask = [](const std::string& link) -> std::optional<std::string> {
    auto r = appMgr->AddTask(link, "", 0);
    return r.err;
  };
  deps.balloon = trayBalloon;
  deps.prompt = [](const std::string& link) {
    // The window comes forward first; the dialog opens in it after.
    showWVWindow();
    if (wvView* v = wvViewPtr.load()) {
      std::string script = clipPromptScript(link);
      v->dispatch([v, script] { v->eval(script); });
    }
  };
  return deps;
}

void clipboardWatcher() {
  const clipboardDeps deps = clipboardWatcherDeps();
  for (;;) {
    std::this_thread::sleep_for(900ms);
    clipboardPass(clipWatch(), deps);
  }
}

}  // namespace bdx
