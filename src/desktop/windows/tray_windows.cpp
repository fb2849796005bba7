// The notification-area icon on its own thread: its hidden message-only
// window, the menu and the balloons.
#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "api/settings_route.h"
#include "platform/startup_log.h"
#include "engine/manager.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "desktop/tray_rules.h"
#include "base/utf16.h"
#include "desktop/windows/shell_windows.h"
#include "platform/windows/wintext.h"

namespace bdx {

// Null until the host window exists and again from its WM_DESTROY on; trayBalloon and trayTeardown
// read it to decide whether there is anything to post to.
std::atomic<HWND> trayHWND{nullptr};

namespace {

// The message the shell sends for mouse events on the icon; with the default notification version
// its lParam holds the mouse message, which trayClickFor maps.
constexpr UINT kTrayCallback = WM_USER + 1;
// Carries a balloon to the tray's thread; lParam owns it.
constexpr UINT kTrayBalloon = WM_USER + 2;
// Add, modify and delete each name the icon by this ID together with the host window, so all three
// must use the same pair.
constexpr UINT kTrayIconID = 1;

struct balloonText {
  std::string title, text;
};

// The terminator goes at index u.size(), so this relies on cutToField returning fewer than N units
// for the fixed-size array.
template <size_t N>
void copyField(wchar_t (&field)[N], const std::string& text) {
  std::u16string u = cutToField(utf8ToUtf16(text), N);
  for (size_t i = 0; i < u.size(); ++i) field[i] = static_cast<wchar_t>(u[i]);
  field[u.size()] = L'\0';
}

}  // namespace

// The order matters: the window and its Manager pointer come first, then the icon, then `ready` is
// released, then the loop runs until WM_DESTROY posts the quit message.
void trayHost(Manager& m, oneShot& ready) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"BrindlexTrayHostWnd";
  RegisterClassExW(&wc);  // a failure shows as a failed window creation

  HWND h = CreateWindowExW(0, L"BrindlexTrayHostWnd", L"BrindlexTrayHost", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           inst, nullptr);
  // `ready` is still released so the thread waiting for it does not hang; trayHWND stays null, so
  // later balloons and teardown do nothing.
  if (!h) {
    slogf("tray: message window creation FAILED");
    ready.release();
    return;
  }
  // The menu's commands reach the engine through the window.
  SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&m));
  // Stored before the loop runs: balloons posted from now on wait in the queue until it starts.
  trayHWND.store(h);

  HICON icon = nullptr;
  if (auto exe = platform::executablePath()) {
    icon = ExtractIconW(inst, exe->c_str(), 0);
    // 1 is what Windows returns for a file that holds no icon.
    if (reinterpret_cast<UINT_PTR>(icon) <= 1) icon = nullptr;
  }
  // Only an icon taken from the program file is destroyed at the end; the stock icon from
  // LoadIconW is shared and is not freed.
  const bool ownIcon = icon != nullptr;
  if (!icon) icon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));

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
  // Released only after the icon was added, so a waiter that goes on sees the icon in place.
  ready.release();

  MSG msg;
  // GetMessageW gives 0 on the quit posted by WM_DESTROY and -1 on an error; either ends the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Balloons posted after the window went are not delivered; their texts go here.
  while (PeekMessageW(&msg, nullptr, kTrayBalloon, kTrayBalloon, PM_REMOVE))
    delete reinterpret_cast<balloonText*>(msg.lParam);
  if (ownIcon) DestroyIcon(icon);
}

LRESULT CALLBACK trayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // trayHWND is cleared first, so trayBalloon stops posting before the icon is removed and the
    // loop is told to end.
    case WM_DESTROY: {
      trayHWND.store(nullptr);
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
        case trayClick::Menu:
          if (auto* m = reinterpret_cast<Manager*>(GetWindowLongPtrW(h, GWLP_USERDATA))) trayMenu(h, *m);
          break;
        case trayClick::None: break;
      }
      return 0;
    case kTrayBalloon: {
      // Taking ownership here frees the text on every path out of this case.
      std::unique_ptr<balloonText> b(reinterpret_cast<balloonText*>(lp));
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = h;
      nid.uID = kTrayIconID;
      nid.uFlags = NIF_INFO;
      nid.dwInfoFlags = NIIF_INFO;
      nid.uTimeout = 0;
      copyField(nid.szInfoTitle, b->title);
      copyField(nid.szInfo, b->text);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
      return 0;
    }
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

void trayMenu(HWND h, Manager& m) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const bool autostartOn = autoStartEnabled();
  for (const auto& item : trayMenuTable()) {
    // An entry with ID 0 stands for a separator and gets no text or check mark.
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
  // TPM_RETURNCMD makes the call return the chosen ID instead of posting WM_COMMAND, and 0 when
  // the menu is dismissed.
  UINT chosen = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, h, nullptr));
  DestroyMenu(menu);

  switch (trayActionFor(chosen)) {
    case trayAction::Show: showWVWindow(); break;
    case trayAction::StartAll: m.StartAll(); break;
    case trayAction::PauseAll: m.PauseAll(); break;
    case trayAction::ToggleAutostart: {
      // The same road as the settings dialog: stored, saved, and the system entry changed.
      Settings in = zeroSettings();
      // Inverts the state read now, not `autostartOn` from when the menu was built.
      in.Autostart = !autoStartEnabled();
      applySettingsInput(m, {"autostart"}, in);
      break;
    }
    case trayAction::Quit: quitWVApp(); break;
    case trayAction::None: break;
  }
}

// The text is allocated on the caller's thread and its ownership goes with the message; when there
// is no tray window the balloon is dropped, and when the post fails it is freed here.
void trayBalloon(const std::string& title, const std::string& text) {
  HWND h = trayHWND.load();
  if (!h) return;
  auto* b = new balloonText{title, text};
  if (!PostMessageW(h, kTrayBalloon, 0, reinterpret_cast<LPARAM>(b))) delete b;
}

// WM_CLOSE reaches DefWindowProcW, which destroys the window; its WM_DESTROY then removes the icon
// and ends the loop, and the caller joins the thread after that.
void trayTeardown() {
  if (HWND h = trayHWND.load()) PostMessageW(h, WM_CLOSE, 0, 0);
}

}  // namespace bdx
