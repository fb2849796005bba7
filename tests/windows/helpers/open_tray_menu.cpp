// Opens the tray menu of a running Brindlex.exe as a right click on its icon
// would, with the mouse at the given screen position: for screenshots.
//   open_tray_menu.exe X Y
#include <windows.h>

#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
  int x = argc > 2 ? _wtoi(argv[1]) : 600, y = argc > 2 ? _wtoi(argv[2]) : 300;
  HWND tray = nullptr;
  for (int i = 0; i < 100 && !tray; ++i) {
    tray = FindWindowExW(HWND_MESSAGE, nullptr, L"BrindlexTrayHostWnd", nullptr);
    if (!tray) Sleep(100);
  }
  if (!tray) return 1;
  SetCursorPos(x, y);
  PostMessageW(tray, WM_USER + 1, 1, WM_RBUTTONUP);
  // Done once the menu is on screen.
  DWORD pid = 0;
  GetWindowThreadProcessId(tray, &pid);
  for (int i = 0; i < 100; ++i) {
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"#32768", nullptr));) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == pid && IsWindowVisible(w)) return 0;
    }
    Sleep(100);
  }
  return 1;
}
