// The notification-area icon on its own thread: its hidden message-only
// window, the menu, the balloons, and the completion watcher that raises them.
#include <windows.h>
#include <shellapi.h>

#include <set>
#include <thread>

#include "api/settings_route.h"
#include "api/status.h"
#include "platform/startup_log.h"
#include "engine/manager.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "desktop/tray_rules.h"
#include "base/utf16.h"
#include "desktop/windows/shell_windows.h"
#include "platform/windows/wintext.h"

namespace bdx {

using namespace std::chrono_literals;

std::atomic<HWND> wvTrayHWND{nullptr};
static HICON wvTrayIconH = nullptr;
oneShot wvTrayReady;
oneShot wvTrayDone;

namespace {

constexpr UINT kTrayCallback = WM_USER + 1;
constexpr UINT kTrayIconID = 1;

template <size_t N>
void copyField(wchar_t (&field)[N], const std::string& text) {
  std::u16string u = cutToField(utf8ToUtf16(text), N);
  for (size_t i = 0; i < u.size(); ++i) field[i] = static_cast<wchar_t>(u[i]);
  field[u.size()] = L'\0';
}

}  // namespace

void trayHost() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wvTrayProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"BrindlexTrayHostWnd";
  RegisterClassExW(&wc);  // a failure shows as a failed window creation

  HWND h = CreateWindowExW(0, L"BrindlexTrayHostWnd", L"BrindlexTrayHost", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           inst, nullptr);
  if (!h) {
    slogf("tray: message window creation FAILED");
    wvTrayReady.release();
    wvTrayDone.release();
    return;
  }
  wvTrayHWND.store(h);

  HICON icon = nullptr;
  if (auto exe = platform::executablePath()) {
    icon = ExtractIconW(inst, exe->c_str(), 0);
    // 1 is what Windows returns for a file that holds no icon.
    if (reinterpret_cast<UINT_PTR>(icon) <= 1) icon = nullptr;
  }
  if (!icon) icon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wvTrayIconH = icon;

  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = h;
  nid.uID = kTrayIconID;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = icon;
  copyField(nid.szTip, kTrayTip);
  Shell_NotifyIconW(NIM_ADD, &nid);

  slogf("tray: host ready");
  wvTrayReady.release();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  wvTrayDone.release();
}

LRESULT CALLBACK wvTrayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY: {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = h;
      nid.uID = kTrayIconID;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      PostQuitMessage(0);
      return 0;
    }
    case kTrayCallback:
      switch (trayClickFor(static_cast<unsigned>(lp))) {
        case trayClick::Show: showWVWindow(); break;
        case trayClick::Menu: wvTrayMenu(h); break;
        case trayClick::None: break;
      }
      return 0;
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

void wvTrayMenu(HWND h) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const bool autostartOn = autoStartEnabled();
  for (const auto& item : trayMenuTable()) {
    if (item.id == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item.checkedWhenAutostart && autostartOn ? MF_CHECKED : 0);
    AppendMenuW(menu, flags, item.id, win::widen(item.text).c_str());
  }
  POINT pt{};
  GetCursorPos(&pt);
  // Foreground first, so the menu closes when the user clicks elsewhere.
  SetForegroundWindow(h);
  UINT chosen = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, h, nullptr));
  DestroyMenu(menu);

  Manager* m = appMgr;
  switch (trayActionFor(chosen)) {
    case trayAction::Show: showWVWindow(); break;
    case trayAction::StartAll:
      if (m) m->StartAll();
      break;
    case trayAction::PauseAll:
      if (m) m->PauseAll();
      break;
    case trayAction::ToggleAutostart:
      if (m) {
        // The same road as the settings dialog: stored, saved, and the system entry changed.
        Settings in = zeroSettings();
        in.Autostart = !autoStartEnabled();
        applySettingsInput(*m, {"autostart"}, in);
      }
      break;
    case trayAction::Quit: quitWVApp(); break;
    case trayAction::None: break;
  }
}

void trayBalloon(const std::string& title, const std::string& text) {
  HWND h = wvTrayHWND.load();
  if (!h) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = h;
  nid.uID = kTrayIconID;
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  nid.uTimeout = 0;
  copyField(nid.szInfoTitle, title);
  copyField(nid.szInfo, text);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void trayTeardown() {
  HWND h = wvTrayHWND.load();
  if (!h) return;
  PostMessageW(h, WM_CLOSE, 0, 0);
  wvTrayDone.waitFor(2s);
}

void completionWatcher() {
  completionTracker tracker;
  for (;;) {
    std::this_thread::sleep_for(2s);
    Manager* m = appMgr;
    if (!m) continue;
    statusView s = snapshotStatus(*m);
    std::vector<completionTracker::seenTask> seen;
    seen.reserve(s.tasks.size());
    for (const auto& v : s.tasks) seen.push_back({v.id, v.status, v.filename});
    for (const auto& name : tracker.pass(seen, s.settings.NotifyDone, webUIRecentlyActive()))
      trayBalloon(kBalloonDoneTitle, name);
  }
}

}  // namespace bdx
