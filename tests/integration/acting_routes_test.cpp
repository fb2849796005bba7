// Every route that changes something, or reaches the desktop, acts only on a
// POST with a JSON body. A GET or HEAD (what a link, a redirect or an image
// sends) and a POST of a form (what another page can send without asking)
// are refused, each with a body that would act, and nothing changes.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/process.h"
#include "support/task_records.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every route of the program but the few that only read (the route table's
// own test keeps that list), in registration order.
const char* kActingRoutes[] = {
    "/api/add",         "/api/pause",        "/api/resume",       "/api/retry",       "/api/remove",
    "/api/priority",    "/api/startall",     "/api/pauseall",     "/api/settings",    "/api/clearcompleted",
    "/api/openfolder",  "/api/openfile",     "/api/rename",       "/api/changeurl",   "/api/removefiles",
    "/api/recheck",     "/api/defender",     "/api/openlog",      "/api/opensite",    "/api/pickfolder",
    "/api/clipsee",     "/api/moveto",       "/api/addtorrent",   "/api/setdefault",  "/api/openbrowser",
    "/api/show",        "/api/quit",         "/api/takeover",     "/api/takeover/commit", "/api/takeover/drop",
    "/api/pair",        "/api/pairapprove",  "/api/pairrefuse",
    "/api/pairrevoke",  "/api/bt/setfiles",  "/api/bt/sequential", "/api/bt/addtrackers",
};

struct Answer {
  int status = 0;
  std::string allow, body;
};

Answer send(int port, const std::string& method, const std::string& path, const std::string& body,
            const std::string& type) {
  httplib::Client cli("127.0.0.1", port);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  if (!type.empty()) req.set_header("Content-Type", type);
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!cli.send(req, res, err)) return {};
  return {res.status, res.get_header_value("Allow"), res.body};
}

TEST(ActingRoutes, NoGetHeadOrFormActs) {
  bdxtest::Instance app;
  const fs::path dl = app.downloads();
  bdxtest::writeFile(dl / "done.bin", "finished");
  bdxtest::writeState(app, json::array({bdxtest::httpTaskRecord("done00000001", dl, "done.bin", "done"),
                                        bdxtest::httpTaskRecord("fail00000001", dl, "fail.bin", "failed"),
                                        bdxtest::httpTaskRecord("paus00000001", dl, "paus.bin", "paused")}));
  app.start();
  auto& api = app.api();
  const json before = api.status();
  const std::string stateBefore = bdxtest::readFile(app.stateFile());
  const auto openedBefore = app.openedTargets();
  const json pairingsBefore = api.post("/api/pairings", "{}").json();

  // One body with every key any route reads, each set so that it would act.
  const std::string body = json{{"id", "done00000001"},
                                {"ids", {"done00000001", "fail00000001", "paus00000001"}},
                                {"urls", "http://127.0.0.1:9/new.bin"},
                                {"url", "http://127.0.0.1:9/other.bin"},
                                {"name", "renamed.bin"},
                                {"priority", -1},
                                {"downloadDir", (app.home() / "elsewhere").string()},
                                {"maxConcurrent", 7},
                                {"text", "http://127.0.0.1:9/copied"},
                                {"browser", "firefox"},
                                {"origin", "moz-extension://00000000-0000-0000-0000-000000000001"},
                                {"on", true},
                                {"priorities", {0}}}
                               .dump();
  for (const char* path : kActingRoutes) {
    SCOPED_TRACE(path);
    for (const char* method : {"GET", "HEAD"}) {
      Answer a = send(app.port(), method, path, body, "application/json");
      EXPECT_EQ(a.status, 405) << method;
      EXPECT_EQ(a.allow, "POST") << method;
    }
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""})
      EXPECT_EQ(send(app.port(), "POST", path, body, type).status, 415) << type;
    ASSERT_TRUE(app.process().running());
  }

  // Nothing happened: tasks, settings, files, the desktop, pairings.
  const json after = api.status();
  EXPECT_EQ(after["tasks"], before["tasks"]);
  EXPECT_EQ(after["settings"], before["settings"]);
  EXPECT_EQ(bdxtest::readFile(app.stateFile()), stateBefore);
  EXPECT_EQ(bdxtest::readFile(dl / "done.bin"), "finished");
  EXPECT_FALSE(fs::exists(dl / "renamed.bin"));
  EXPECT_EQ(app.openedTargets(), openedBefore);
  EXPECT_FALSE(fs::exists(app.home() / ".local/share/applications/brindlex.desktop"));
  EXPECT_FALSE(fs::exists(app.home() / "elsewhere"));
  EXPECT_EQ(api.post("/api/pairings", "{}").json(), pairingsBefore);

  // The routes that only read still answer a GET, and a JSON POST acts.
  EXPECT_EQ(api.get("/api/status").status, 200);
  EXPECT_EQ(api.get("/api/exportlinks").status, 200);
  EXPECT_EQ(api.post("/api/pauseall").status, 200);
  EXPECT_EQ(send(app.port(), "POST", "/api/pause", R"({"id":"x"})", "application/json; charset=utf-8").status, 200);
}

}  // namespace
