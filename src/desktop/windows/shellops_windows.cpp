// The small shell operations: open a file or URL with its default handler,
// open a folder in Explorer, message boxes, and bringing forward an instance
// that already runs.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "api/process_values.h"
#include "app/single_instance.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "platform/windows/process_windows.h"
#include "desktop/windows/shell_windows.h"
#include "platform/windows/wintext.h"

namespace bdx {

bool shellOpen(const std::string& target) {
  auto w = win::widenNoNul(target);
  if (!w) return false;
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success with a value above 32.
  return r > 32;
}

bool openLocalFile(const std::string& path) { return shellOpen(path); }
void openBrowser(const std::string& url) { shellOpen(url); }

void openFolder(const std::string& folder) {
  // Explorer from the Windows folder, never a program of that name elsewhere on the search path.
  wchar_t windir[MAX_PATH] = {};
  UINT n = GetWindowsDirectoryW(windir, MAX_PATH);
  std::string explorer = "explorer.exe";
  if (n > 0 && n < MAX_PATH) explorer = win::narrow(windir) + "\\explorer.exe";
  win::startProcess({explorer, folder}, win::startOptions{});
}

void messageBox(const std::string& title, const std::string& text, unsigned style) {
  auto t = win::widenNoNul(title);
  auto m = win::widenNoNul(text);
  if (!t || !m) return;
  MessageBoxW(nullptr, m->c_str(), t->c_str(), style | MB_OK);
}

void fatalErr(const std::string& msg) {
  messageBox("Brindlex", msg, MB_ICONERROR);
  std::_Exit(1);
}

void showVersion() { messageBox("Brindlex", kVersion, MB_ICONINFORMATION); }

void surfaceRunningInstance(int port) {
  if (!postShowRequest(port)) shellOpen(uiURL);
}

void afterTargetForwarded(int port) { postShowRequest(port); }

int runDesktop() {
  runShell();
  return 0;
}

// The window shell fills every hook itself once its window exists.
void installDesktopHooks() {}

}  // namespace bdx
