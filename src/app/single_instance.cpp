#include "app/single_instance.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/api.h"
#include "app/process_values.h"
#include "app/startup_log.h"
#include "engine/manager.h"
#include "engine/strutil.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace bdx {

using namespace std::chrono_literals;

static httplib::Client loopbackClient(int port, std::chrono::milliseconds limit) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(limit);
  cli.set_read_timeout(limit);
  cli.set_write_timeout(limit);
  return cli;
}

std::optional<std::string> runningVersion(int port) {
  auto cli = loopbackClient(port, 800ms);
  auto res = cli.Get("/api/status");
  if (!res || res->status != 200) return std::nullopt;
  json j = json::parse(res->body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("version");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  if (v.size() < 8 || !startsWith(v, "Brindlex")) return std::nullopt;
  return v;
}

void requestInstanceQuit(int port) {
  auto cli = loopbackClient(port, 2000ms);
  cli.Post("/api/quit", "", "application/json");
}

void forwardToRunning(int port, const launchTarget& t) {
  auto cli = loopbackClient(port, 3000ms);
  if (t.kind == "torrent") {
    auto bytes = readTorrentFile(t.value);
    if (!bytes) return;
    json body = {{"data", base64Encode(*bytes)},
                 {"name", platform::pathToUtf8(platform::pathFromUtf8(t.value).filename())}};
    cli.Post("/api/addtorrent", dumpJSON(body), "application/json");
    return;
  }
  json body = {{"urls", t.value}};
  cli.Post("/api/add", dumpJSON(body), "application/json");
}

void runSingleInstanceCheck(int port, const std::optional<launchTarget>& target) {
  auto running = runningVersion(port);
  if (!running) return;
  if (*running != kVersion) {
    slogf("single-instance: running instance is %s, this is %s — requesting takeover", quote(*running).c_str(),
          quote(kVersion).c_str());
    requestInstanceQuit(port);
    for (int i = 0; i < 24; ++i) {
      if (!runningVersion(port)) break;
      std::this_thread::sleep_for(250ms);
    }
    if (!runningVersion(port)) {
      slogf("single-instance: takeover complete, this process becomes primary");
      return;
    }
    slogf("single-instance: takeover failed (old instance still serving), handing over instead");
  }
  slogf("single-instance: another Brindlex already serves port %d, handing over and exiting", port);
  if (target) forwardToRunning(port, *target);
  else openBrowser(uiURL);
  std::fflush(stdout);
  std::_Exit(0);
}

void handleQuit(Manager& m, const httplib::Request&, httplib::Response& res) {
  writeJSON(res, ojson{{"ok", true}});
  slogf("api: /api/quit received, exiting for version takeover");
  std::thread([&m] {
    std::this_thread::sleep_for(350ms);
    if (quitRequestHook) {
      quitRequestHook();
      std::this_thread::sleep_for(2s);
    }
    m.save();
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

void handleShow(Manager&, const httplib::Request&, httplib::Response& res) {
  if (showRequestHook) std::thread([hook = showRequestHook] { hook(); }).detach();
  writeJSON(res, ojson{{"ok", true}});
}

}  // namespace bdx
