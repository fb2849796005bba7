// The routes another start of the program uses: show the window, and quit so
// that a start of another version can take over.
#include <chrono>
#include <thread>

#include "api/api.h"
#include "api/desktop_port.h"
#include "api/handlers.h"
#include "platform/startup_log.h"

namespace bdx {

void handleQuit(Manager&, const httplib::Request&, httplib::Response& res) {
  auto quit = desktopPort().quit;
  if (!quit) return httpError(res, 503, "quit is not available");
  writeJSON(res, ojson{{"ok", true}});
  slogf("api: /api/quit received, exiting for version takeover");
  // The program ends as on a termination signal, once the answer has left.
  std::thread([quit] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    quit();
  }).detach();
}

void handleShow(Manager&, const httplib::Request&, httplib::Response& res) {
  // The window is raised on its own thread so the answer does not wait for it.
  if (auto show = desktopPort().show) std::thread([show] { show(); }).detach();
  writeJSON(res, ojson{{"ok", true}});
}

}  // namespace bdx
