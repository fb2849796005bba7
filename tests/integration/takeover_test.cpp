// The program's end of the browser's hand-over, against the real binary: a
// take-over is answered only after the probe (taken with name and size, or
// refused with its cause) and prepares nothing that is not committed in
// time; the Referer a task got from the browser reaches only its own link's
// origin; an expired final link is renewed from the link the browser started
// from, and fails with the right reason when it cannot be; the page learns
// when the extension last connected.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/strutil.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kSessionExpired = "登录信息已失效，请在浏览器中重新下载";
constexpr const char* kLinkExpired = "下载链接已过期";
const std::string CHROME = "chrome-extension://knhmmdkicddphandcebhigefnodfpiok";

struct Hit {
  std::string host, path, cookie, referer, range;
};

std::string header(const RawRequest& r, const char* k) {
  auto it = r.headers.find(k);
  return it == r.headers.end() ? "" : it->second;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A site on 127.0.0.1 that hands out signed links to its download server on
// 127.0.0.2 (another host, as a CDN is): /dl answers the logged-in browser
// (cookie sid=good) with a redirect to a link signed for the current epoch;
// the download server serves a link of an older epoch with 403. /hop
// redirects to the download server without asking for a session, /round goes
// there and back to the site's /back.
class SignedSite {
 public:
  explicit SignedSite(std::string data, int chunkDelayMs = 0)
      : data_(std::move(data)),
        delayMs_(chunkDelayMs),
        cdn_([this](const RawRequest& r, RawConn& c) { cdn(r, c); }, "127.0.0.2"),
        site_([this](const RawRequest& r, RawConn& c) { site(r, c); }, "127.0.0.1") {}

  std::string siteURL(const std::string& p) const { return site_.url(p); }
  std::string cdnURL(const std::string& p) const { return cdn_.url(p); }
  std::string signedLink() const { return cdn_.url("/file.bin?e=" + std::to_string(epoch.load())); }
  std::vector<Hit> hits() {
    std::lock_guard lk(mu_);
    return hits_;
  }
  void clearHits() {
    std::lock_guard lk(mu_);
    hits_.clear();
  }

  std::atomic<int> epoch{1};
  std::atomic<bool> loggedIn{true};
  std::atomic<bool> staleLinks{false};  // /dl hands out links that are expired already

 private:
  void note(const char* host, const RawRequest& r) {
    std::lock_guard lk(mu_);
    hits_.push_back({host, r.path, header(r, "cookie"), header(r, "referer"), header(r, "range")});
  }
  static void redirect(RawConn& c, const std::string& to) {
    c.send("HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
  }
  static void refuse(RawConn& c, int code) {
    c.send("HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  void site(const RawRequest& r, RawConn& c) {
    note("site", r);
    if (r.path.rfind("/dl", 0) == 0) {
      if (!loggedIn || header(r, "cookie").find("sid=good") == std::string::npos) return refuse(c, 403);
      return redirect(c, cdn_.url("/file.bin?e=" + std::to_string(staleLinks ? epoch - 1 : epoch.load())));
    }
    if (r.path == "/hop") return redirect(c, cdn_.url("/file.bin?e=" + std::to_string(epoch.load())));
    if (r.path == "/round") return redirect(c, cdn_.url("/to-site"));
    if (r.path == "/back") return serve(r, c);
    refuse(c, 404);
  }
  void cdn(const RawRequest& r, RawConn& c) {
    note("cdn", r);
    if (r.path == "/to-site") return redirect(c, site_.url("/back"));
    if (r.path != "/file.bin?e=" + std::to_string(epoch.load())) return refuse(c, 403);
    serve(r, c);
  }
  void serve(const RawRequest& r, RawConn& c) {
    const int64_t size = static_cast<int64_t>(data_.size());
    const int64_t s = r.hasRange ? r.rangeStart : 0;
    const int64_t e = r.hasRange && r.rangeEnd >= 0 && r.rangeEnd < size ? r.rangeEnd : size - 1;
    std::string head = r.hasRange ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(s) + "-" +
                                        std::to_string(e) + "/" + std::to_string(size) + "\r\n"
                                  : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(e - s + 1) +
            "\r\nConnection: close\r\n\r\n";
    if (!c.send(head)) return;
    for (int64_t p = s; p <= e; p += 16384) {
      const int64_t n = std::min<int64_t>(16384, e + 1 - p);
      if (!c.send(data_.substr(static_cast<size_t>(p), static_cast<size_t>(n)))) return;
      if (delayMs_ && r.rangeEnd != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    }
  }

  std::string data_;
  int delayMs_;
  std::mutex mu_;
  std::vector<Hit> hits_;
  RawServer cdn_, site_;  // last: their threads end before the members they use
};

class Takeover : public ::testing::Test {
 protected:
  Instance inst;
  void SetUp() override {
    inst.writeState("\"retryTimes\":0");
    inst.start();
  }
  Reply takeover(const json& body) { return inst.api().postJSON("/api/takeover", body); }
  json tasks() { return inst.api().status()["tasks"]; }
  json waitStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
    json last;
    EXPECT_TRUE(inst.api().waitTaskStatus(id, status, limit, &last)) << "never " << status << ": " << last.dump();
    return last;
  }
  json stored(const std::string& id) {
    const json st = json::parse(readFile(inst.stateFile()));
    for (const auto& t : st["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  std::string takeAndCommit(const json& body) {
    auto r = takeover(body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().value("state", ""), "taken") << r.body;
    auto c = inst.api().postJSON("/api/takeover/commit", {{"token", r.json().value("token", "")}});
    EXPECT_EQ(c.status, 200) << c.body;
    return c.json().value("id", "");
  }
};

TEST_F(Takeover, AnswersAfterItsProbeAndAddsOnlyWhatIsCommitted) {
  const std::string data = randomData(300 * 1024 + 5, 3);
  RawServer srv([&](const RawRequest& r, RawConn& c) {
    RawServer::serveRange(r, c, data, "Content-Disposition: attachment; filename=\"report.bin\"\r\n");
  });
  auto r = takeover({{"url", srv.url("/get?id=1")}, {"context", {{"userAgent", "UA/1"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json a = r.json();
  EXPECT_EQ(a["state"], "taken");
  EXPECT_EQ(a["filename"], "report.bin");
  EXPECT_EQ(a["size"], static_cast<int64_t>(data.size()));
  EXPECT_EQ(srv.requests(), 1) << "the probe, before the answer";
  // Prepared, not listed, no file until the commit.
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(fs::is_empty(inst.downloads()));

  auto c = inst.api().postJSON("/api/takeover/commit", {{"token", a["token"]}});
  ASSERT_EQ(c.status, 200) << c.body;
  const std::string id = c.json()["id"];
  json done = waitStatus(id, "done");
  EXPECT_EQ(done["filename"], "report.bin");
  EXPECT_EQ(sha256File(inst.downloads() / "report.bin"), sha256Of(data));
  EXPECT_TRUE(stored(id)["probed"].get<bool>()) << "the probe's plan is the task's: it is not asked again";
  // A token serves once.
  EXPECT_EQ(inst.api().postJSON("/api/takeover/commit", {{"token", a["token"]}}).status, 410);
  EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(Takeover, RefusesWithItsReasonAndPreparesNothing) {
  const std::string data = randomData(40 * 1024, 5);
  RawServer srv([&](const RawRequest& r, RawConn& c) {
    if (r.path == "/export") {  // a form's target: POST only
      c.send("HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (r.path == "/once") {  // a single-use link the browser used up
      c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (r.path == "/login") {  // the site's login page in place of the file
      c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\nConnection: close\r\n\r\n<form></form>");
    } else {
      RawServer::serveRange(r, c, data);
    }
  });
  struct Case {
    std::string path;
    json context;
    int64_t minSize;
    std::string cause, reason;
  } cases[] = {
      {"/export", json::object(), 0, "probe", "Brindlex 无法获取这个文件：服务器拒绝了请求（服务器返回 405 Method Not Allowed）"},
      {"/once", {{"cookie", "sid=1"}}, 0, "session", "网站不接受转交给 Brindlex 的登录信息"},
      {"/login", {{"cookie", "sid=1"}}, 0, "session", "网站不接受转交给 Brindlex 的登录信息"},
      {"/small.txt", json::object(), 1 << 20, "small", "文件小于扩展设置的最小大小（40.00 KB）"},
  };
  for (const auto& k : cases) {
    auto r = takeover({{"url", srv.url(k.path)}, {"context", k.context}, {"minSize", k.minSize}});
    ASSERT_EQ(r.status, 200) << k.path << ": " << r.body;
    EXPECT_EQ(r.json()["state"], "refused") << k.path;
    EXPECT_EQ(r.json()["cause"], k.cause) << k.path;
    EXPECT_EQ(r.json()["reason"], k.reason) << k.path;
    EXPECT_FALSE(r.json().contains("token")) << k.path;
  }
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(fs::is_empty(inst.downloads()));
  // Bad requests say so.
  EXPECT_EQ(takeover({{"url", ""}}).status, 400);
  EXPECT_EQ(takeover({{"url", srv.url("/a")}, {"context", {{"referer", "javascript:1"}}}}).status, 400);
  auto notWeb = takeover({{"url", "file:///etc/passwd"}});
  EXPECT_EQ(notWeb.json()["state"], "refused") << notWeb.body;
}

// The extension gives up at `until` and lets the browser keep the download:
// what arrives later (a frozen program waking up) must start nothing.
TEST_F(Takeover, NothingStartsOnceTheExtensionStoppedWaiting) {
  const std::string data = randomData(64 * 1024, 7);
  std::atomic<int> probeDelayMs{0};
  RawServer srv([&](const RawRequest& r, RawConn& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(probeDelayMs.load()));
    RawServer::serveRange(r, c, data);
  });
  // A probe that outlasts the wait is given up, and refused.
  probeDelayMs = 3000;
  const auto start = std::chrono::steady_clock::now();
  auto late = takeover({{"url", srv.url("/slow.bin")}, {"until", nowMs() + 800}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(late.json()["state"], "refused") << late.body;
  EXPECT_EQ(late.json()["cause"], "late") << late.body;
  // A commit after its own deadline is refused and drops the token.
  probeDelayMs = 0;
  auto r = takeover({{"url", srv.url("/a.bin")}});
  ASSERT_EQ(r.json()["state"], "taken") << r.body;
  EXPECT_EQ(inst.api().postJSON("/api/takeover/commit", {{"token", r.json()["token"]}, {"until", nowMs() - 1}}).status,
            410);
  EXPECT_EQ(inst.api().postJSON("/api/takeover/commit", {{"token", r.json()["token"]}}).status, 410);
  // A dropped token cannot be committed.
  r = takeover({{"url", srv.url("/b.bin")}});
  EXPECT_EQ(inst.api().postJSON("/api/takeover/drop", {{"token", r.json()["token"]}}).status, 200);
  EXPECT_EQ(inst.api().postJSON("/api/takeover/commit", {{"token", r.json()["token"]}}).status, 410);
  EXPECT_EQ(inst.api().postJSON("/api/takeover/commit", {{"token", "nonsense"}}).status, 410);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(fs::is_empty(inst.downloads()));
}

// The browser finished first after the commit: dropping the token removes the
// task and what it wrote, never anything else.
TEST_F(Takeover, ADropAfterTheCommitRemovesTheTaskWithItsFiles) {
  const std::string data = randomData(2 * 1024 * 1024, 9);
  RawServer srv([&](const RawRequest& r, RawConn& c) {
    if (!r.hasRange || r.rangeEnd == 0) return RawServer::serveRange(r, c, data);
    // The segments send a little and hang: the task is still downloading
    // when it is dropped.
    const int64_t s = r.rangeStart, e = r.rangeEnd >= 0 ? r.rangeEnd : static_cast<int64_t>(data.size()) - 1;
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" +
           std::to_string(data.size()) + "\r\nContent-Length: " + std::to_string(e - s + 1) + "\r\n\r\n" +
           data.substr(static_cast<size_t>(s), 1000));
    std::this_thread::sleep_for(3s);
  });
  fs::create_directories(inst.downloads());
  writeFile(inst.downloads() / "keep.txt", "the user's");
  auto r = takeover({{"url", srv.url("/drop.bin")}});
  ASSERT_EQ(r.json()["state"], "taken") << r.body;
  const std::string token = r.json()["token"];
  auto c = inst.api().postJSON("/api/takeover/commit", {{"token", token}});
  ASSERT_EQ(c.status, 200);
  const std::string id = c.json()["id"];
  ASSERT_TRUE(waitUntil([&] { return fs::exists(inst.downloads() / "drop.bin.vtpart"); }, 10s));
  EXPECT_EQ(inst.api().postJSON("/api/takeover/drop", {{"token", token}}).status, 200);
  EXPECT_TRUE(waitUntil([&] { return tasks().empty() && !fs::exists(inst.downloads() / "drop.bin.vtpart"); }, 10s));
  EXPECT_EQ(readFile(inst.downloads() / "keep.txt"), "the user's");
}

// The browser's referrer goes unchanged only to the origin of the link it was
// handed over with; a redirect to another host gets the origin alone, and a
// redirect back gets the whole referrer again, as a browser's default policy gives.
TEST_F(Takeover, TheRefererReachesOnlyTheOriginOfItsLink) {
  SignedSite site(randomData(50 * 1024, 11));
  const std::string page = site.siteURL("/files?ref=REFSECRET&session=abc");
  const std::string origin = site.siteURL("/");
  for (const char* path : {"/hop", "/round"}) {
    site.clearHits();
    auto r = inst.api().postJSON("/api/add", {{"urls", site.siteURL(path)}, {"context", {{"referer", page}}}});
    ASSERT_EQ(r.json()["added"], 1) << r.body;
    const std::string id = tasks().back()["id"];
    waitStatus(id, "done");
    int site_ = 0, cdn = 0;
    for (const auto& h : site.hits()) {
      if (h.host == "site") {
        EXPECT_EQ(h.referer, page) << path << " " << h.path;
        ++site_;
      } else {
        EXPECT_EQ(h.referer, origin) << path << " " << h.path << ": only the origin leaves its host";
        ++cdn;
      }
    }
    EXPECT_GT(site_, 0) << path;
    EXPECT_GT(cdn, 0) << path;
  }
}

class Renewal : public Takeover {
 protected:
  // Retries allowed: the failures below must not use them.
  void SetUp() override {
    inst.writeState("\"retryTimes\":3,\"retryIntervalSec\":1");
    inst.start();
  }
  // 16 KiB per connection every 120 ms: the download takes about a second,
  // so it can be paused halfway.
  const std::string data = randomData(2 * 1024 * 1024 + 17, 13);
  SignedSite site{data, 120};
  const std::string page = site.siteURL("/files");

  // Taken over the way the extension does it for a signed link: the final
  // link, the site's link before the redirect with the site's cookie and the
  // full referrer, and the origin only as the referrer of the final link.
  std::string handOver() {
    json body = {{"url", site.signedLink()},
                 {"context",
                  {{"referer", site.siteURL("/")},
                   {"userAgent", "UA/2"},
                   {"source", {{"url", site.siteURL("/dl?id=7")}, {"cookie", "sid=good"}, {"referer", page}}}}}};
    auto r = takeover(body);
    EXPECT_EQ(r.json().value("state", ""), "taken") << r.body;
    auto c = inst.api().postJSON("/api/takeover/commit", {{"token", r.json().value("token", "")}});
    return c.json().value("id", "");
  }
  // Downloads a while, pauses, and lets the signature expire meanwhile.
  void pauseUntilExpired(const std::string& id) {
    ASSERT_TRUE(waitUntil([&] { return inst.api().task(id)["downloaded"].get<int64_t>() > 64 * 1024; }, 30s));
    inst.api().postJSON("/api/pause", {{"id", id}});
    waitStatus(id, "paused");
    ++site.epoch;
    site.clearHits();
  }
};

TEST_F(Renewal, AnExpiredLinkIsRenewedFromTheSitesLinkWithItsSession) {
  const std::string id = handOver();
  ASSERT_FALSE(id.empty());
  pauseUntilExpired(id);
  inst.api().postJSON("/api/resume", {{"id", id}});
  json done = waitStatus(id, "done");
  EXPECT_EQ(sha256File(inst.downloads() / done["filename"].get<std::string>()), sha256Of(data));
  EXPECT_EQ(done["url"], site.signedLink()) << "the task holds the fresh link";
  bool askedSite = false;
  for (const auto& h : site.hits()) {
    if (h.host == "site") {
      askedSite = true;
      EXPECT_EQ(h.cookie, "sid=good");
      EXPECT_EQ(h.referer, page);
    } else {
      EXPECT_EQ(h.cookie, "") << "the site's cookie never reaches its download server";
      EXPECT_EQ(h.referer, site.siteURL("/"));
    }
  }
  EXPECT_TRUE(askedSite);
  // The link it came from stays with the task, and after a restart too.
  inst.stop();
  inst.start();
  EXPECT_EQ(stored(id)["sourceUrl"], site.siteURL("/dl?id=7"));
}

TEST_F(Renewal, FailsWithTheSessionMessageOnlyWhenTheSiteRefusesTheSession) {
  const std::string id = handOver();
  pauseUntilExpired(id);
  site.loggedIn = false;
  inst.api().postJSON("/api/resume", {{"id", id}});
  json failed = waitStatus(id, "failed");
  EXPECT_EQ(failed["err"], kSessionExpired);
  EXPECT_EQ(failed["retry"], 0);
}

TEST_F(Renewal, FailsAsExpiredWhenTheSiteAnswersButItsLinkDoesNotWork) {
  const std::string id = handOver();
  pauseUntilExpired(id);
  site.staleLinks = true;
  inst.api().postJSON("/api/resume", {{"id", id}});
  json failed = waitStatus(id, "failed");
  EXPECT_EQ(failed["err"], kLinkExpired);
  EXPECT_EQ(failed["retry"], 0);
  int asked = 0;
  for (const auto& h : site.hits()) asked += h.host == "site";
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 4) << "asked the site once per refusal, not without end";
}

TEST(ExtensionContact, ThePageLearnsWhenTheExtensionLastConnected) {
  Instance inst;
  inst.start();
  EXPECT_FALSE(inst.api().status().contains("extensionSeen"));
  const int64_t before = bdx::unixNow();
  EXPECT_EQ(inst.api().post("/api/status", "", {{"Origin", CHROME}}).status, 200);
  const json seen = inst.api().status()["extensionSeen"];
  EXPECT_GE(seen["chrome"].get<int64_t>(), before);
  EXPECT_EQ(seen["firefox"], 0);
  // A stranger's origin is turned away and counts for nothing.
  EXPECT_EQ(inst.api().post("/api/status", "", {{"Origin", "moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}}).status,
            403);
  // Kept by the last save at the end.
  inst.stop();
  inst.start();
  EXPECT_EQ(inst.api().status()["extensionSeen"]["chrome"], seen["chrome"]);
}

}  // namespace
