// The main window: where it goes, what closing it does, the bounds file, and
// the shell's start-up and shut-down around it.
#include "desktop/windows/shell_windows.h"

#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/startup_log.h"
#include "engine/manager.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "platform/windows/wintext.h"

namespace bdx {

using namespace std::chrono_literals;

std::atomic<HWND> wvHWND{nullptr};
WNDPROC wvOrigProc = nullptr;
std::atomic<bool> wvReallyQuit{false};
std::function<std::unique_ptr<wvView>(const wvOptions&)> wvCreateView = createWVView;

namespace {

// Where the main window is in its life. Show and quit requests come from any
// thread (the tray, the routes, a second start) and look here first. NotYet
// is also the state once a window has gone.
enum class windowPhase { NotYet, Open, Fallback };

struct windowState {
  std::mutex mu;
  std::condition_variable cv;  // a quit while in Fallback
  windowPhase phase = windowPhase::NotYet;
  wvView* view = nullptr;      // while Open
  bool quitAsked = false;
  bool showAsked = false;      // while NotYet
};

windowState& windowNow() {
  static windowState s;
  return s;
}

// The Manager of the window a procedure serves, kept on the window itself.
constexpr const wchar_t* kManagerProp = L"BrindlexManager";

Manager* managerOf(HWND h) { return static_cast<Manager*>(GetPropW(h, kManagerProp)); }

void raise(HWND h) {
  if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
  else ShowWindow(h, SW_SHOW);
  SetForegroundWindow(h);
}

}  // namespace

void runShell(Manager& m) {
  oneShot trayReady;
  std::jthread tray([&m, &trayReady] { trayHost(m, trayReady); });
  std::jthread clipboard([&m](std::stop_token stop) { clipboardWatcher(m, stop); });
  trayReady.waitFor(2s);

  runWVWindow(m);

  clipboard.request_stop();
  // An icon still being made would otherwise miss its close.
  trayReady.wait();
  trayTeardown();
  // Both threads are joined here, before the caller stops the engine.
}

std::string wvBoundsPath(const std::string& stateDir) {
  return platform::pathToUtf8(platform::pathFromUtf8(stateDir) / "gui-window.json");
}

std::optional<wvBoundsFile> wvLoadBounds(const std::string& stateDir) {
  std::ifstream in(platform::pathFromUtf8(wvBoundsPath(stateDir)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return parseBoundsFile(ss.str());
}

void wvSaveBoundsNow() {
  HWND h = wvHWND.load();
  if (!h) return;
  Manager* m = managerOf(h);
  if (!m) return;
  const bool minimised = IsIconic(h);
  std::optional<wvRect> rect;
  RECT r;
  if (!minimised && GetWindowRect(h, &r)) rect = wvRect{r.left, r.top, r.right, r.bottom};
  auto b = boundsToSave(minimised, rect);
  if (!b) return;
  const std::string path = wvBoundsPath(m->getStateDir());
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

void runWVWindow(Manager& m) {
  windowState& st = windowNow();
  {
    std::lock_guard lk(st.mu);
    // A quit asked before the window: it never opens.
    if (st.quitAsked) {
      st.quitAsked = st.showAsked = false;
      return;
    }
  }
  wvReallyQuit.store(false);
  const auto saved = wvLoadBounds(m.getStateDir());
  const wvPlacement place = placeWindow(saved, wvWorkArea());

  wvOptions opt;
  opt.dataFolder = (platform::pathFromUtf8(m.getStateDir()) / "webview2").wstring();
  opt.width = static_cast<int>(place.width);
  opt.height = static_cast<int>(place.height);
  opt.centre = place.centre;
  std::unique_ptr<wvView> view = wvCreateView(opt);
  if (!view) {
    slogf("shell: WebView2 unavailable, falling back to browser UI");
    shellOpen(uiURL);
    std::unique_lock lk(st.mu);
    st.phase = windowPhase::Fallback;
    st.cv.wait(lk, [&] { return st.quitAsked; });
    st.phase = windowPhase::NotYet;
    st.quitAsked = st.showAsked = false;
    return;
  }
  // The view outlives the loop: a request that read its address just before
  // the window went may still post to it (and finds the window gone).
  wvView* v = view.release();
  HWND h = v->nativeWindow();
  SetPropW(h, kManagerProp, &m);
  wvHWND.store(h);
  v->setMinSize(kMinWindowWidth, kMinWindowHeight);
  wvSetWindowIcons(h);
  if (!place.centre)
    SetWindowPos(h, nullptr, static_cast<int>(place.left), static_cast<int>(place.top), static_cast<int>(place.width),
                 static_cast<int>(place.height), SWP_NOZORDER);
  if (LONG_PTR prev = SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&wvWndProc)))
    wvOrigProc = reinterpret_cast<WNDPROC>(prev);
  bool quitNow = false;
  {
    std::lock_guard lk(st.mu);
    st.phase = windowPhase::Open;
    st.view = v;
    // Asked for while the window was being made: the request wins over -tray.
    if (st.showAsked) raise(h);
    else if (startMinimized) ShowWindow(h, SW_HIDE);
    st.showAsked = false;
    quitNow = st.quitAsked;
  }
  if (quitNow) {
    // Quit while the window was being made: it goes at once, and the loop
    // only takes the end of it.
    wvReallyQuit.store(true);
    DestroyWindow(h);
  } else {
    v->navigate(uiURL);
  }
  v->run();
  std::lock_guard lk(st.mu);
  st.phase = windowPhase::NotYet;
  st.view = nullptr;
  wvHWND.store(nullptr);
  st.quitAsked = st.showAsked = false;
}

LRESULT CALLBACK wvWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    Manager* m = managerOf(h);
    const bool toTray = closeHidesToTray(wvReallyQuit.load(), m != nullptr, m && m->GetSettings().CloseToTray);
    wvSaveBoundsNow();
    if (toTray) {
      ShowWindow(h, SW_HIDE);
      return 0;
    }
  }
  if (msg == WM_NCDESTROY) RemovePropW(h, kManagerProp);
  if (!wvOrigProc) return DefWindowProcW(h, msg, wp, lp);
  return CallWindowProcW(wvOrigProc, h, msg, wp, lp);
}

void showWVWindow() {
  windowState& st = windowNow();
  std::lock_guard lk(st.mu);
  switch (st.phase) {
    case windowPhase::NotYet: st.showAsked = true; break;
    case windowPhase::Open: st.view->dispatch([h = wvHWND.load()] { raise(h); }); break;
    case windowPhase::Fallback: shellOpen(uiURL); break;
  }
}

void wvEvalInPage(const std::string& script) {
  windowState& st = windowNow();
  std::lock_guard lk(st.mu);
  if (st.phase != windowPhase::Open) return;
  st.view->dispatch([v = st.view, script] { v->eval(script); });
}

void quitWVApp() {
  windowState& st = windowNow();
  std::lock_guard lk(st.mu);
  st.quitAsked = true;
  if (st.phase == windowPhase::Open) {
    wvSaveBoundsNow();
    wvReallyQuit.store(true);
    st.view->dispatch([h = wvHWND.load()] { DestroyWindow(h); });
  }
  st.cv.notify_all();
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
