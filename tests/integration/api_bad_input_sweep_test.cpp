// Every route of the program, sent bodies that cannot be decoded: each answers
// with its route's own error, nothing changes, and the process stays healthy.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/task_records.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

enum class Want { Page, StatusJSON, OK, BadJSON, PickFolder, ExportLinks, SetDefault, Licenses404 };

struct Route {
  const char* path;
  Want want;
  bool reads = false;  // answers any method; every other route takes POST only
};

// In registration order; /api/quit is sent last, on its own.
const Route kRoutes[] = {
    {"/", Want::Page, true},
    {"/api/status", Want::StatusJSON, true},
    {"/api/add", Want::BadJSON},
    {"/api/pause", Want::OK},
    {"/api/resume", Want::OK},
    {"/api/retry", Want::OK},
    {"/api/remove", Want::OK},
    {"/api/priority", Want::OK},
    {"/api/startall", Want::OK},
    {"/api/pauseall", Want::OK},
    {"/api/settings", Want::BadJSON},
    {"/api/clearcompleted", Want::OK},
    {"/api/openfolder", Want::BadJSON},
    {"/api/openfile", Want::BadJSON},
    {"/api/rename", Want::BadJSON},
    {"/api/changeurl", Want::BadJSON},
    {"/api/removefiles", Want::OK},
    {"/api/recheck", Want::BadJSON},
    {"/api/defender", Want::BadJSON},
    {"/api/hash", Want::BadJSON, true},
    {"/api/pieces", Want::BadJSON, true},
    {"/api/openlog", Want::OK},
    {"/api/licenses", Want::Licenses404, true},
    {"/api/opensite", Want::OK},
    {"/api/pickfolder", Want::PickFolder},
    {"/api/clipsee", Want::OK},
    {"/api/exportlinks", Want::ExportLinks, true},
    {"/api/moveto", Want::BadJSON},
    {"/api/addtorrent", Want::BadJSON},
    {"/api/setdefault", Want::SetDefault},
    {"/api/openbrowser", Want::BadJSON},
    {"/api/show", Want::OK},
};

std::vector<std::string> garbageBodies() {
  // Every key any request record reads, each with a value of the wrong type.
  const std::string wrongTypes =
      R"({"id":5,"name":[],"url":{},"urls":7,"filename":1,"conns":"x","priority":"high","n":"x",)"
      R"("data":false,"text":1,"browser":2,"initial":3,"maxConcurrent":"x","downloadDir":9})";
  return {
      "",
      "{",
      R"({"id":)",
      "[1,2]",
      R"("just text")",
      "12345",
      "\xff\xfe\x00\x01garbage",
      R"({"id":1e400})",
      wrongTypes,
      std::string(200000, '['),
      std::string(200000, '{'),
      "{\"id\":\"" + std::string(99999, '\\') + "\"}",  // the last backslash eats the quote
  };
}

void check(const bdxtest::Reply& r, const Route& route, const std::string& body) {
  SCOPED_TRACE(std::string(route.path) + " <- " + json(body.substr(0, 40)).dump(-1, ' ', false, json::error_handler_t::replace));
  // A body over the route's cap is refused before any handler sees it.
  const std::string path = route.path;
  const bool selection = path == "/api/pause" || path == "/api/resume" || path == "/api/retry" ||
                         path == "/api/remove" || path == "/api/priority" || path == "/api/removefiles";
  const size_t cap = path == "/api/add" || path == "/api/settings" ? 1u << 20
                     : path == "/api/addtorrent"                   ? 24u << 20
                     : selection                                   ? 16u << 20
                                                                   : 64u << 10;
  if (body.size() > cap) {
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request body too large (at most " + std::to_string(cap) + " bytes here)\n");
    return;
  }
  switch (route.want) {
    case Want::Page:
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
      return;
    case Want::StatusJSON:
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.json().is_object());
      return;
    case Want::OK:
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      return;
    case Want::PickFolder:
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"ok\":false,\"unavailable\":true}\n");
      return;
    case Want::ExportLinks:
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json()["ok"], true);
      EXPECT_EQ(r.json()["links"].size(), 2u);
      return;
    case Want::SetDefault:
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json()["ok"], true);
      EXPECT_TRUE(r.json()["defaultStatus"].is_object());
      return;
    case Want::BadJSON:
    case Want::Licenses404:
      EXPECT_EQ(r.status, route.want == Want::BadJSON ? 400 : 404);
      EXPECT_EQ(r.body, route.want == Want::BadJSON ? "bad json\n" : "许可文件未找到\n");
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(r.nosniff, "nosniff");
      return;
  }
}

TEST(ApiBadInputSweep, EveryRouteAnswersGarbageAndTheProcessStaysHealthy) {
  bdxtest::Instance app;
  const fs::path dl = app.downloads();
  bdxtest::writeFile(dl / "done.bin", "finished");
  bdxtest::writeFile(dl / "half.bin.vtpart", "partial");
  // Failed tasks: the routes that read no body (start all, pause all, clear
  // completed) leave them alone, and any command that wrongly ran would show.
  bdxtest::writeState(app, json::array({bdxtest::httpTaskRecord("done00000001", dl, "done.bin", "failed"),
                                        bdxtest::httpTaskRecord("half00000001", dl, "half.bin", "failed")}));
  app.start();
  auto& api = app.api();
  const json settingsBefore = api.status()["settings"];

  for (const auto& body : garbageBodies()) {
    for (const auto& route : kRoutes) {
      check(api.post(route.path, body), route, body);
      // The same through GET: the routes that only read answer as to POST,
      // every other one refuses it.
      if (body.empty()) {
        if (route.reads) {
          check(api.get(route.path), route, body);
        } else {
          EXPECT_EQ(api.get(route.path).status, 405) << route.path;
        }
      }
    }
    ASSERT_TRUE(app.process().running()) << app.process().err();
  }

  // Nothing was changed by any of it: tasks, files, settings.
  auto st = api.status();
  ASSERT_EQ(st["tasks"].size(), 2u);
  EXPECT_EQ(st["tasks"][0]["status"], "failed");
  EXPECT_EQ(st["tasks"][0]["filename"], "done.bin");
  EXPECT_EQ(st["tasks"][1]["status"], "failed");
  EXPECT_EQ(st["tasks"][1]["filename"], "half.bin");
  EXPECT_EQ(st["tasks"][1]["priority"], 0);
  EXPECT_EQ(st["settings"], settingsBefore);
  EXPECT_EQ(bdxtest::readFile(dl / "done.bin"), "finished");
  EXPECT_EQ(bdxtest::readFile(dl / "half.bin.vtpart"), "partial");

  // The 33rd route: garbage still asks it to quit, and it does.
  auto r = api.post("/api/quit", "\xff{");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(app.waitExit(), 0);
}

}  // namespace
