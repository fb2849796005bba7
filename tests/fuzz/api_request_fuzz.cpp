// Every request body of the control API comes from outside the process: the
// page, a second start of the program, the browser extension, or anything
// else that reaches the port. The first byte of an input picks a route and the
// rest is the body, handed to that route's handler on one long-lived Manager.
// No input may crash the process; every answer must have the form callers
// rely on (JSON on success, a plain-text line with "nosniff" on failure); the
// task table must stay whole and the state file must always read back.
//
// The Manager runs in a folder of its own with runners that transfer nothing
// (null_runners.h); desktop commands cannot start (PATH leads nowhere); the
// download folder, the one setting that names a place outside, is pointed
// back into the work folder; and where the process may, it leaves the
// network namespace first, so not even a failed connection leaves it.
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "api/api.h"
#include "engine/manager.h"
#include "engine/state_file.h"
#include "engine/task_store.h"
#include "null_runners.h"

using namespace bdx;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  fs::path root;
  std::unique_ptr<Manager> m;
  std::vector<Route> routes;
  fs::path dl() const { return root / "dl"; }
};
World* world;

std::string fixtureState(const fs::path& dl) {
  const std::string d = dl.string();
  return R"({"settings":{"downloadDir":")" + d + R"(","btDHT":false,"retryTimes":0},"tasks":[)"
         R"({"id":"f00000000001","url":"http://127.0.0.1:9/part.bin","filename":"part.bin","dir":")" + d +
         R"(","total":1024,"conns":2,"segments":[{"start":0,"end":511,"done":100},{"start":512,"end":1023,"done":0}],)"
         R"("status":"paused","probed":true,"rangeOk":true,"createdAt":1},)"
         R"({"id":"f00000000002","url":"http://127.0.0.1:9/done.bin","filename":"done.bin","dir":")" + d +
         R"(","total":5,"conns":1,"segments":[{"start":0,"end":4,"done":5}],"status":"done","probed":true,"createdAt":2},)"
         R"({"id":"f00000000003","url":"ftp://127.0.0.1:9/x","filename":"","dir":")" + d +
         R"(","total":-1,"conns":4,"status":"failed","err":"boom","retries":3,"createdAt":3}]})";
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Puts the fixture tasks and files back when an input removed them, keeps
// the table small, and undoes the settings that would let work start.
void restore() {
  Manager& m = *world->m;
  std::ofstream(world->dl() / "done.bin") << "hello";
  m.UpdateSettings([](Settings& s) {
    s.MaxConcurrent = 0;
    s.DownloadDir = world->dl().string();
  });
  std::vector<std::string> extra;
  for (const auto& t : m.tasksInOrder()) {
    std::string id = t->snapshot().ID;
    if (id.rfind("f0000000000", 0) != 0) extra.push_back(id);
  }
  if (extra.size() > 32)
    for (const auto& id : extra) m.Remove(id);
  stateFile fresh;
  fresh.settings = defaultSettings();
  check(decodeState(fixtureState(world->dl()), fresh));
  for (auto& d : fresh.tasks)
    if (!m.getTask(d.ID)) m.store().append(std::make_shared<Task>(d));
}

// A body with the folder it names under `key` (the settings' download folder,
// a move's target) led back into the work folder.
std::string sandboxFolder(const std::string& body, const char* key) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains(key) || !j[key].is_string()) return body;
  j[key] = (world->root / "dl2").string();
  return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not allowed here; the stubbed transfers still fetch nothing, and the
    // fixtures' links name a closed loopback port.
  }
  // Every command saves the state file with a sync: in memory that costs nothing.
  std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/bdx-apifuzz-XXXXXX" : "/tmp/bdx-apifuzz-XXXXXX";
  check(::mkdtemp(tmpl.data()) != nullptr);
  world = new World;
  world->root = tmpl;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(world->root, ec);
  });
  for (const char* sub : {"app", "home", "nobin", "dl", "dl2"}) fs::create_directories(world->root / sub);
  ::setenv("HOME", (world->root / "home").c_str(), 1);
  ::setenv("PATH", (world->root / "nobin").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (world->root / "home" / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (world->root / "home" / ".local" / "share").c_str(), 1);
  std::ofstream(world->root / "app" / "valtrune-state.json") << fixtureState(world->dl());
  std::ofstream(world->dl() / "part.bin.vtpart") << std::string(1024, 'p');
  world->m = fuzz::managerWithoutTransfers((world->root / "app").string());
  for (auto& r : buildRoutes(*world->m))
    world->routes.push_back(std::move(r));
  restore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Route& route = world->routes[data[0] % world->routes.size()];
  httplib::Request req;
  req.method = "POST";
  req.path = route.path;
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (route.path == "/api/settings") req.body = sandboxFolder(req.body, "downloadDir");
  if (route.path == "/api/moveto") req.body = sandboxFolder(req.body, "folder");
  httplib::Response res;
  route.handler(req, res);

  const std::string type = res.get_header_value("Content-Type");
  if (res.status == 200) {
    if (type.rfind("application/json", 0) == 0) {
      json j = json::parse(res.body, nullptr, false);
      check(!j.is_discarded() && j.is_object());
    } else {
      check(type.rfind("text/", 0) == 0);
    }
  } else {
    // 410: a take-over token that has expired or was never given.
    static const std::set<int> statuses = {400, 404, 410, 500, 501, 503};
    check(statuses.count(res.status) == 1);
    check(type == "text/plain; charset=utf-8");
    check(res.get_header_value("X-Content-Type-Options") == "nosniff");
    check(res.body.size() > 1 && res.body.back() == '\n');
  }

  Manager& m = *world->m;
  {
    const auto list = m.tasksInOrder();
    check(list.size() == m.store().size());
    std::set<std::string> seen;
    for (const auto& t : list) {
      const std::string id = t->snapshot().ID;
      check(m.getTask(id) == t && seen.insert(id).second);
    }
  }
  stateFile st;
  st.settings = defaultSettings();
  check(decodeState(readAll(world->root / "app" / "valtrune-state.json"), st));
  // Nothing was written outside the work folder's own places.
  for (const auto& e : fs::directory_iterator(world->root))
    check(e.path().filename() == "app" || e.path().filename() == "home" || e.path().filename() == "nobin" ||
          e.path().filename() == "dl" || e.path().filename() == "dl2");
  restore();
  return 0;
}
