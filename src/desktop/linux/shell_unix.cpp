// Opening pages, folders and files through the desktop's opener.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "api/process_values.h"
#include "engine/engine_events.h"
#include "base/url.h"
#include "desktop/desktop.h"
#include "platform/platform.h"

namespace bdx {

void openBrowser(const std::string& url) { platform::spawnDetached({"xdg-open", url}); }
// Only ever a local folder, named by a file URI: the opener takes any other
// text as a web address, another URI scheme or an option of its own.
void openFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return;
  platform::spawnDetached({"xdg-open", fileURIFromPath(folder)});
}
bool shellOpen(const std::string& target) { return platform::spawnDetached({"xdg-open", target}); }
bool openLocalFile(const std::string& path) { return shellOpen(path); }

void showVersion() { std::printf("%s\n", kVersion); }

// One line on standard error with the local date and time in front.
void fatalErr(const std::string& msg) {
  std::tm tm = platform::localTime(std::time(nullptr));
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, msg.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// There is no window to raise: the page opens in the browser.
void surfaceRunningInstance(const std::function<bool()>&) { openBrowser(uiURL); }
void afterTargetForwarded(const std::function<bool()>&) {}

// Open the page, then wait for a termination signal (or the quit route, which
// raises one).
int runDesktop(Manager&) {
  openBrowser(uiURL);
  platform::waitForTerminationSignal();
  return 0;
}

// Finished files are not scanned in this build.
void scanWithDefender(const std::string&) {}

std::unique_ptr<EngineEvents> desktopEvents(Manager&) { return std::make_unique<EngineEvents>(); }

void installDesktop(DesktopPort& port, Manager&) {
  installCommonDesktop(port);
  port.quit = platform::requestTermination;
  port.pickFolder = chooseFolderOnDesktop;
}

}  // namespace bdx
