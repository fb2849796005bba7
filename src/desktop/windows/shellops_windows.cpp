// The small shell operations: open a file or URL with its default handler,
// open a folder in Explorer, message boxes, and bringing forward an instance
// that already runs.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "api/process_values.h"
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
  std::exit(1);
}

void showVersion() { messageBox("Brindlex", kVersion, MB_ICONINFORMATION); }

void surfaceRunningInstance(const std::function<bool()>& raiseRunning) {
  if (!raiseRunning()) shellOpen(uiURL);
}

void afterTargetForwarded(const std::function<bool()>& raiseRunning) { raiseRunning(); }

int runDesktop(Manager& m) {
  runShell(m);
  return 0;
}

// In place before the listener opens: a request that comes before the window
// exists is kept for it (show, quit) or answered without it (a folder dialog
// with no owner window).
void installDesktop(DesktopPort& port, Manager&) {
  installCommonDesktop(port);
  port.show = showWVWindow;
  port.quit = quitWVApp;
  port.pickFolder = shellPickFolder;
  port.clipSeed = [](const std::string& text) { clipWatch().seed(text); };
}

}  // namespace bdx
