// Downloads never reach the program's own listener, and a site out on the
// network cannot send them on to a service of this machine: the real program
// with links, redirects, a brindlex: launch target and host names from its own
// /etc/hosts (bound in a mount namespace of its own). 127.0.0.2 stands for a
// site out on the network (BRINDLEX_TEST_OUTSIDE_ADDRESSES).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/process.h"
#include "support/raw_server.h"
#include "support/task_records.h"

namespace {

using namespace std::chrono_literals;
using bdxtest::Instance;
using bdxtest::RawConn;
using bdxtest::RawRequest;
using bdxtest::RawServer;
using nlohmann::json;

const char* kOwnRefused = "链接指向 Brindlex 自己的控制端口，已拒绝连接";
const char* kRedirectRefused = "重定向到本机地址已被拒绝";

void redirect(RawConn& c, const std::string& to) {
  c.send("HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

class SelfRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data = new std::string(bdxtest::randomData(64 * 1024 + 7, 30));
    // A service only this machine reaches: it serves a file and must never see
    // a request for its admin page.
    local = new RawServer([](const RawRequest& req, RawConn& c) {
      if (req.path.rfind("/admin", 0) == 0) {
        ++adminHits;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      } else if (req.path == "/hop") {
        redirect(c, "http://127.0.0.1:" + std::to_string(local->port()) + "/file.bin");
      } else {
        RawServer::serveRange(req, c, *data);
      }
    });
    app = new Instance();
    const std::string api = std::to_string(app->port());
    // A site out on the network whose redirects lead back to this machine.
    outside = new RawServer(
        [api](const RawRequest& req, RawConn& c) {
          const std::string svc = std::to_string(local->port());
          if (req.path == "/to-admin") redirect(c, "http://127.0.0.1:" + svc + "/admin/delete?all=1");
          else if (req.path == "/to-admin-by-name") redirect(c, "http://intranet.test:" + svc + "/admin/delete?all=1");
          else if (req.path == "/to-api") redirect(c, "http://127.0.0.1:" + api + "/api/quit");
          else if (req.path == "/to-api-v6") redirect(c, "http://[::1]:" + api + "/api/pauseall");
          else c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        },
        "127.0.0.2");
    bdxtest::writeFile(app->appDir() / ".." / "hosts",
                       "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 brindlex-api.test intranet.test\n"
                       "127.0.0.2 files.test\n");
    app->setLauncher({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                      "mount --bind \"$0\" /etc/hosts && exec \"$@\"", (app->appDir() / ".." / "hosts").string()});
    app->env()["BRINDLEX_TEST_OUTSIDE_ADDRESSES"] = "127.0.0.2";
    // Retries stay on: a refusal is final and is not tried again.
    app->writeState("\"retryTimes\":3");
    // A brindlex: address, as the desktop hands one over, that names the API.
    app->start({"brindlex:?url=http%3A%2F%2Flocalhost%3A" + api + "%2Fapi%2Fquit"});
  }
  static void TearDownTestSuite() {
    delete app;
    delete outside;
    delete local;
    delete data;
  }

  // Adds a link and waits for its task to end; the task's view.
  // With a browser's referrer the program follows the redirects one at a time.
  static json run(const std::string& link, bool fromBrowser = false) {
    json body = {{"urls", link}};
    if (fromBrowser) body["context"] = {{"referer", "http://127.0.0.2/page.html"}};
    auto r = app->api().postJSON("/api/add", body);
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    const std::string id = app->api().status()["tasks"].back()["id"];
    json seen;
    bdxtest::waitUntil(
        [&] {
          seen = app->api().task(id);
          return seen["status"] == "failed" || seen["status"] == "done";
        },
        30s);
    return seen;
  }

  static std::string svc() { return "http://127.0.0.1:" + std::to_string(local->port()); }

  static inline std::string* data = nullptr;
  static inline std::atomic<int> adminHits{0};
  static inline RawServer* local = nullptr;
  static inline RawServer* outside = nullptr;
  static inline Instance* app = nullptr;
};

TEST_F(SelfRequests, NoLinkRedirectOrNameReachesTheProgramsOwnListener) {
  // The launch target was refused, and the program it named is still there.
  json first;
  bdxtest::waitUntil([&] { return (first = app->api().status()["tasks"][0])["status"] == "failed"; }, 30s);
  EXPECT_EQ(first["status"], "failed");
  EXPECT_NE(first["err"].get<std::string>().find(kOwnRefused), std::string::npos) << first.dump();

  const std::string api = std::to_string(app->port());
  const std::string out = "http://127.0.0.2:" + std::to_string(outside->port());
  for (const std::string& link : {"http://127.0.0.1:" + api + "/api/pauseall", "http://localhost:" + api + "/api/quit",
                                 "http://[::1]:" + api + "/api/quit", "http://127.7.0.1:" + api + "/api/quit",
                                 "http://brindlex-api.test:" + api + "/api/setdefault", out + "/to-api",
                                 out + "/to-api-v6", "ftp://127.0.0.1:" + api + "/api/quit"}) {
    json t = run(link);
    EXPECT_EQ(t["status"], "failed") << link;
    EXPECT_EQ(t["retry"], 0) << link;
    EXPECT_NE(t["err"].get<std::string>().find(kOwnRefused), std::string::npos) << link << ": " << t.dump();
  }
  EXPECT_EQ(app->api().status().value("version", ""), "Brindlex v2.0.8");
}

TEST_F(SelfRequests, AnOutsideSiteCannotRedirectToThisMachine) {
  const std::string out = "http://127.0.0.2:" + std::to_string(outside->port());
  const std::string outByName = "http://files.test:" + std::to_string(outside->port());
  for (bool fromBrowser : {false, true}) {
    for (const std::string& link : {out + "/to-admin", outByName + "/to-admin-by-name"}) {
      json t = run(link, fromBrowser);
      EXPECT_EQ(t["status"], "failed") << link;
      EXPECT_EQ(t["retry"], 0) << link;
      EXPECT_NE(t["err"].get<std::string>().find(kRedirectRefused), std::string::npos) << link << ": " << t.dump();
    }
    json api = run(out + "/to-api", fromBrowser);
    EXPECT_NE(api["err"].get<std::string>().find(kOwnRefused), std::string::npos) << api.dump();
  }
  EXPECT_EQ(adminHits.load(), 0);
}

TEST_F(SelfRequests, TheUsersOwnLoopbackLinksStillWork) {
  // A link to this machine, and one of its redirects to another of its services.
  for (const auto& [link, fromBrowser] : std::initializer_list<std::pair<std::string, bool>>{
           {svc() + "/file.bin", false}, {svc() + "/hop", false}, {svc() + "/hop", true}}) {
    json t = run(link, fromBrowser);
    ASSERT_EQ(t["status"], "done") << link << ": " << t.dump();
    EXPECT_EQ(bdxtest::sha256File(t["path"].get<std::string>()), bdxtest::sha256Of(*data)) << link;
  }
}

}  // namespace
