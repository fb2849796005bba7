// The main window: where it goes, what closing it does, the bounds file, and
// the shell's start-up and shut-down around it.
#include "desktop/windows/shell_windows.h"

#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/startup_log.h"
#include "app/state_dir.h"
#include "engine/manager.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "platform/windows/wintext.h"

namespace bdx {

using namespace std::chrono_literals;

std::atomic<wvView*> wvViewPtr{nullptr};
std::atomic<HWND> wvHWND{nullptr};
WNDPROC wvOrigProc = nullptr;
std::atomic<bool> wvReallyQuit{false};
oneShot wvFallback;
std::function<std::unique_ptr<wvView>(const wvOptions&)> wvCreateView = createWVView;

void runShell() {
  showRequestHook = showWVWindow;
  quitRequestHook = quitWVApp;
  pickFolderHook = shellPickFolder;
  clipSeedHook = [](const std::string& text) { clipWatch().seed(text); };

  std::thread(trayHost).detach();
  std::thread(completionWatcher).detach();
  std::thread(clipboardWatcher).detach();
  wvTrayReady.waitFor(2s);

  runWVWindow();

  trayTeardown();
  if (appMgr) appMgr->save();
}

std::string wvBoundsPath() {
  return platform::pathToUtf8(platform::pathFromUtf8(resolveStateDir()) / "gui-window.json");
}

std::optional<wvBoundsFile> wvLoadBounds() {
  std::ifstream in(platform::pathFromUtf8(wvBoundsPath()), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return parseBoundsFile(ss.str());
}

void wvSaveBoundsNow() {
  HWND h = wvHWND.load();
  if (!h) return;
  const bool minimised = IsIconic(h);
  std::optional<wvRect> rect;
  RECT r;
  if (!minimised && GetWindowRect(h, &r)) rect = wvRect{r.left, r.top, r.right, r.bottom};
  auto b = boundsToSave(minimised, rect);
  if (!b) return;
  const std::string path = wvBoundsPath();
  std::string err;
  platform::writeFileAtomically(path, path + ".tmp", boundsFileText(*b), err, 0644);
}

wvRect wvWorkArea() {
  RECT r;
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return wvRect{r.left, r.top, r.right, r.bottom};
  return kFallbackWorkArea;
}

void wvSetWindowIcons(HWND h) {
  auto exe = platform::executablePath();
  if (!exe) return;
  HICON large = nullptr, small = nullptr;
  if (ExtractIconExW(exe->c_str(), 0, &large, &small, 1) == 0) return;
  if (small) SendMessageW(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (large) SendMessageW(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
}

void runWVWindow() {
  const auto saved = wvLoadBounds();
  const wvPlacement place = placeWindow(saved, wvWorkArea());

  wvOptions opt;
  opt.dataFolder = (platform::pathFromUtf8(resolveStateDir()) / "webview2").wstring();
  opt.width = static_cast<int>(place.width);
  opt.height = static_cast<int>(place.height);
  opt.centre = place.centre;
  std::unique_ptr<wvView> view = wvCreateView(opt);
  if (!view) {
    slogf("shell: WebView2 unavailable, falling back to browser UI");
    shellOpen(uiURL);
    wvFallback.wait();
    return;
  }
  // The view outlives the loop: other threads may still hold its address.
  wvView* v = view.release();
  HWND h = v->nativeWindow();
  wvHWND.store(h);
  wvViewPtr.store(v);
  v->setMinSize(kMinWindowWidth, kMinWindowHeight);
  wvSetWindowIcons(h);
  if (!place.centre)
    SetWindowPos(h, nullptr, static_cast<int>(place.left), static_cast<int>(place.top), static_cast<int>(place.width),
                 static_cast<int>(place.height), SWP_NOZORDER);
  if (LONG_PTR prev = SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&wvWndProc)))
    wvOrigProc = reinterpret_cast<WNDPROC>(prev);
  if (startMinimized) ShowWindow(h, SW_HIDE);
  v->navigate(uiURL);
  v->run();
}

LRESULT CALLBACK wvWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    const bool toTray = closeHidesToTray(wvReallyQuit.load(), appMgr != nullptr,
                                         appMgr && appMgr->GetSettings().CloseToTray);
    wvSaveBoundsNow();
    if (toTray) {
      ShowWindow(h, SW_HIDE);
      return 0;
    }
  }
  if (!wvOrigProc) return DefWindowProcW(h, msg, wp, lp);
  return CallWindowProcW(wvOrigProc, h, msg, wp, lp);
}

void showWVWindow() {
  wvView* v = wvViewPtr.load();
  if (!v) {
    shellOpen(uiURL);
    return;
  }
  v->dispatch([] {
    HWND h = wvHWND.load();
    if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
    else ShowWindow(h, SW_SHOW);
    SetForegroundWindow(h);
  });
}

void quitWVApp() {
  wvSaveBoundsNow();
  wvReallyQuit.store(true);
  if (wvView* v = wvViewPtr.load()) {
    v->dispatch([] { DestroyWindow(wvHWND.load()); });
    return;
  }
  if (!wvFallback.released()) wvFallback.release();
}

PickFolderResult shellPickFolder(const std::string& initial) {
  PickFolderResult out;
  // A thread of its own for each dialog: COM belongs to the thread that
  // initialised it, and two requests may have dialogs open at once.
  std::thread worker([&] {
    folderPick r = browseForFolderH(wvHWND.load(), "选择文件夹", initial);
    if (r.error) {
      slogf("folder pick failed: %s", r.error->c_str());
      return;
    }
    out.path = r.path;
    out.ok = r.ok;
  });
  worker.join();
  return out;
}

}  // namespace bdx
