// Downloads handed over by the browser with its session: the cookies, the
// referrer, the user agent and the file name reach every request of the task
// (probe, segments, a run after a restart, the link check), cookies never
// reach another host, and a server that no longer takes the session fails the
// task without a byte of its login page in the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "support/process.h"
#include "base/strutil.h"
#include "support/raw_server.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kSessionExpired = "登录信息已失效，请在浏览器中重新下载";
constexpr const char* kCookie = "sid=s3cr3t-value; theme=dark";
constexpr const char* kAgent = "SiteBrowser/7.1 (test)";
const std::string kLoginPage = "<!doctype html><html><body><form>Log in</form></body></html>";

struct Seen {
  std::string path, cookie, referer, agent, range;
};

// A site that serves one file only to its logged-in browser: the session
// cookie, a referrer from its own pages and the browser's user agent.
// Without them it answers 403, or a login page for range requests.
class SessionSite {
 public:
  explicit SessionSite(std::string data, int chunkDelayMs = 0)
      : data_(std::move(data)), delayMs_(chunkDelayMs), srv_([this](const RawRequest& r, RawConn& c) { answer(r, c); }) {}

  std::string url(const std::string& p) const { return srv_.url(p); }
  std::string page() const { return srv_.url("/files"); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void logOut() { loggedIn_ = false; }
  // Ranges get the login page while the probe still gets the file.
  void loginPageForSegments() { pageForSegments_ = true; }
  // The session ends once this many bytes of the file went out; the
  // connection that carries the last of them is cut.
  void logOutAfter(int64_t bytes) { logOutAfter_ = bytes; }
  std::atomic<int> refuseWith{0};          // answer every request with this status
  std::atomic<int> refuseSegmentsWith{0};  // the same for all but the probe

 private:
  void answer(const RawRequest& r, RawConn& c) {
    auto h = [&](const char* k) {
      auto it = r.headers.find(k);
      return it == r.headers.end() ? std::string() : it->second;
    };
    {
      std::lock_guard lk(mu_);
      seen_.push_back({r.path, h("cookie"), h("referer"), h("user-agent"), h("range")});
    }
    const bool segment = r.hasRange && r.rangeEnd != 0;
    if (int code = refuseWith ? refuseWith.load() : segment ? refuseSegmentsWith.load() : 0) {
      c.send("HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const bool session = loggedIn_ && h("cookie").find("sid=s3cr3t-value") != std::string::npos &&
                         h("referer").rfind(page(), 0) == 0 && h("user-agent") == kAgent;
    if (!session || (pageForSegments_ && segment)) {
      if (!r.hasRange) {
        c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(kLoginPage.size()) + "\r\nConnection: close\r\n\r\n" + kLoginPage);
      }
      return;
    }
    // No Content-Disposition: the link's own name ("get") is a poor one.
    int64_t size = static_cast<int64_t>(data_.size());
    int64_t s = r.hasRange ? r.rangeStart : 0;
    int64_t e = r.hasRange && r.rangeEnd >= 0 && r.rangeEnd < size ? r.rangeEnd : size - 1;
    std::string head = r.hasRange ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(s) + "-" +
                                        std::to_string(e) + "/" + std::to_string(size) + "\r\n"
                                  : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(e - s + 1) +
            "\r\nConnection: close\r\n\r\n";
    if (!c.send(head)) return;
    for (int64_t p = s; p <= e; p += 16384) {
      const int64_t n = std::min<int64_t>(16384, e + 1 - p);
      if (!c.send(data_.substr(static_cast<size_t>(p), static_cast<size_t>(n)))) return;
      if (logOutAfter_ > 0 && (sent_ += n) >= logOutAfter_) {
        loggedIn_ = false;
        return;
      }
      if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    }
  }

  std::string data_;
  int delayMs_;
  std::atomic<bool> loggedIn_{true}, pageForSegments_{false};
  std::atomic<int64_t> logOutAfter_{0}, sent_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
  RawServer srv_;  // last: its threads end before the members they use
};

class BrowserSession : public ::testing::Test {
 protected:
  Instance inst;

  json context(const SessionSite& site, const std::string& filename = "report.bin") {
    return {{"cookie", kCookie}, {"referer", site.page() + "?folder=7"}, {"userAgent", kAgent}, {"filename", filename}};
  }
  std::string add(const json& body) {
    auto r = inst.api().postJSON("/api/add", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    auto tasks = inst.api().status()["tasks"];
    return tasks.empty() ? "" : tasks.back()["id"].get<std::string>();
  }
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
};

// The cookies of a Cookie header in a fixed order: the cookie engine sends
// them in its own (longer paths first, then longer names).
std::set<std::string> cookieSet(const std::string& header) {
  std::set<std::string> out;
  for (const auto& c : bdx::split(header, ';'))
    if (!bdx::trim(c).empty()) out.insert(bdx::trim(c));
  return out;
}

// Every request the site saw for its file carried the whole browser context.
void expectEveryRequestAsTheBrowser(SessionSite& site, const std::string& page) {
  auto seen = site.seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) {
    EXPECT_EQ(cookieSet(s.cookie), cookieSet(kCookie)) << s.path << " " << s.range;
    EXPECT_EQ(s.referer, page + "?folder=7") << s.path << " " << s.range;
    EXPECT_EQ(s.agent, kAgent) << s.path << " " << s.range;
  }
}

TEST_F(BrowserSession, EveryRequestCarriesTheSessionAcrossPauseRestartAndResume) {
  const std::string data = randomData(3 * 1024 * 1024 + 77, 41);
  // About 80 KB/s per connection: the whole file takes seconds, so the pause
  // lands while it downloads.
  SessionSite site(data, 200);
  inst.start();
  const std::string id = add({{"urls", site.url("/get?id=7")}, {"conns", 16}, {"context", context(site)}});
  EXPECT_TRUE(waitUntil([&] { return inst.api().task(id)["downloaded"].get<int64_t>() > 400000; }));
  EXPECT_EQ(inst.api().postJSON("/api/pause", {{"id", id}}).status, 200);
  waitStatus(id, "paused");

  // Kept in the state file, which only its owner may read.
  json rec = stored(id);
  EXPECT_EQ(rec["cookie"], kCookie);
  EXPECT_EQ(rec["referer"], site.page() + "?folder=7");
  EXPECT_EQ(rec["userAgent"], kAgent);
  EXPECT_EQ(rec["browserFilename"], "report.bin");
  EXPECT_EQ(rec["conns"], 16);
  EXPECT_GE(rec["segments"].size(), 16u);  // connections that finish early take shares of others
  struct stat st {};
  ASSERT_EQ(::stat(inst.stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The page learns that a session is there, never what it is; the exported
  // links are the links alone.
  const std::string status = inst.api().get("/api/status").body;
  EXPECT_EQ(status.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(inst.api().task(id)["session"], true);
  const std::string exported = inst.api().post("/api/exportlinks").body;
  EXPECT_EQ(exported.find("s3cr3t"), std::string::npos) << exported;
  EXPECT_NE(exported.find("/get?id=7"), std::string::npos) << exported;

  inst.stop();
  inst.start();
  EXPECT_EQ(inst.api().postJSON("/api/resume", {{"id", id}}).status, 200);
  json done = waitStatus(id, "done", 120s);
  // No Content-Disposition: the browser's name beats the link's ("get").
  EXPECT_EQ(done["filename"], "report.bin");
  EXPECT_EQ(sha256File(inst.downloads() / "report.bin"), sha256Of(data));
  const size_t before = site.seen().size();

  // The link check asks as the task does.
  auto check = inst.api().postJSON("/api/recheck", {{"id", id}});
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_GT(site.seen().size(), before);
  expectEveryRequestAsTheBrowser(site, site.page());
}

TEST_F(BrowserSession, CookiesNeverFollowARedirectToAnotherHost) {
  const std::string data = randomData(200000, 42);
  struct Target {
    const char* name;
    const char* address;  // where the second server listens
    const char* host;     // how the redirect names it
  };
  for (const Target& tg : {Target{"another address", "127.0.0.2", "127.0.0.2"},
                           Target{"another name for the same machine", "127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(tg.name);
    std::mutex mu;
    std::vector<std::string> cookiesThere;
    RawServer there(
        [&](const RawRequest& r, RawConn& c) {
          {
            std::lock_guard lk(mu);
            auto it = r.headers.find("cookie");
            cookiesThere.push_back(it == r.headers.end() ? "" : it->second);
          }
          RawServer::serveRange(r, c, data, "Content-Type: application/octet-stream\r\n");
        },
        tg.address);
    const std::string target = "http://" + std::string(tg.host) + ":" + std::to_string(there.port()) + "/file.bin";
    std::vector<std::string> cookiesHere;
    RawServer here([&](const RawRequest& r, RawConn& c) {
      {
        std::lock_guard lk(mu);
        auto it = r.headers.find("cookie");
        cookiesHere.push_back(it == r.headers.end() ? "" : it->second);
      }
      c.send("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    inst.start();
    const std::string id = add({{"urls", here.url("/start")}, {"conns", 4},
                                {"context", {{"cookie", kCookie}, {"userAgent", kAgent}}}});
    json done = waitStatus(id, "done");
    EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(data));
    std::lock_guard lk(mu);
    ASSERT_FALSE(cookiesHere.empty());
    for (const auto& c : cookiesHere) EXPECT_EQ(cookieSet(c), cookieSet(kCookie));
    ASSERT_FALSE(cookiesThere.empty());
    for (const auto& c : cookiesThere) EXPECT_EQ(c, "") << "the cookies reached " << tg.host;
    inst.stop();
  }
}

TEST_F(BrowserSession, AServerThatNoLongerTakesTheSessionFailsTheTaskWithoutWritingItsPage) {
  const std::string data = randomData(1024 * 1024, 43);
  struct Case {
    const char* name;
    std::function<void(SessionSite&)> setUp;
  };
  const Case cases[] = {
      {"refused at the probe (403)", [](SessionSite& s) { s.refuseWith = 403; }},
      {"refused at the probe (401)", [](SessionSite& s) { s.refuseWith = 401; }},
      {"a login page for the probe's range", [](SessionSite& s) { s.logOut(); }},
      {"a login page for the segments' ranges", [](SessionSite& s) { s.loginPageForSegments(); }},
      {"403 for the segments", [](SessionSite& s) { s.refuseSegmentsWith = 403; }},
      {"logged out while the segments run", [](SessionSite& s) { s.logOutAfter(300000); }},
  };
  inst.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSite site(data, 30);
    c.setUp(site);
    const std::string id = add({{"urls", site.url("/get?id=9")}, {"conns", 4}, {"context", context(site, "x.bin")}});
    // Failed at once: no automatic retry brings the session back.
    json t = waitStatus(id, "failed");
    EXPECT_EQ(t["err"], kSessionExpired);
    EXPECT_EQ(t["retry"], 0);
    // Whatever lies on disk holds no byte of the login page.
    for (const auto& entry : fs::directory_iterator(inst.downloads())) {
      const std::string bytes = readFile(entry.path());
      EXPECT_EQ(bytes.find("<form>"), std::string::npos) << entry.path();
      EXPECT_NE(entry.path().filename(), "x.bin") << "a failed task has no finished file";
    }
    EXPECT_EQ(inst.api().postJSON("/api/removefiles", {{"id", id}}).status, 200);
  }
}

TEST_F(BrowserSession, APageInPlaceOfTheFileIsNeverWrittenForOtherLinksEither) {
  const std::string data = randomData(400000, 44);
  RawServer srv([&](const RawRequest& r, RawConn& c) {
    if (r.rangeEnd == 0) return RawServer::serveRange(r, c, data, "Content-Type: application/zip\r\n");
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kLoginPage.size()) +
           "\r\nConnection: close\r\n\r\n" + kLoginPage);
  });
  inst.start();
  ASSERT_EQ(inst.api().postJSON("/api/settings", {{"retryTimes", 0}}).status, 200);
  const std::string id = add({{"urls", srv.url("/a.zip")}, {"conns", 2}});
  json t = waitStatus(id, "failed");
  EXPECT_EQ(t["err"], "服务器返回了网页而不是文件（可能需要登录）");
  for (const auto& entry : fs::directory_iterator(inst.downloads()))
    EXPECT_EQ(readFile(entry.path()).find("<form>"), std::string::npos) << entry.path();
}

TEST_F(BrowserSession, TheAddRouteTakesTheContextOrRefusesItClearly) {
  inst.start();
  struct Case {
    const char* name;
    json context;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"not an object", "sid=1", 400, "bad json"},
      {"a number for the cookie", {{"cookie", 5}}, 400, "bad json"},
      {"a header hidden in the cookie", {{"cookie", "sid=1\r\nX-Evil: 1"}}, 400, "浏览器信息无效：Cookie 不可用"},
      {"a header hidden in the user agent", {{"userAgent", "UA\nX-Evil: 1"}}, 400,
       "浏览器信息无效：User-Agent 不可用"},
      {"a referrer that is no web page", {{"referer", "file:///etc/passwd"}}, 400,
       "浏览器信息无效：来源页面不是 http/https 地址"},
  };
  for (const Case& c : cases) {
    auto r = inst.api().postJSON("/api/add", {{"urls", "http://127.0.0.1:9/a.bin"}, {"context", c.context}});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(bdx::trim(r.body), c.message) << c.name;
  }
  EXPECT_TRUE(inst.api().status()["tasks"].empty());

  // Two links share the session but not the browser's name for one file.
  auto r = inst.api().postJSON("/api/add", {{"urls", "http://127.0.0.1:9/a.bin\nhttp://127.0.0.1:9/b.bin"},
                                            {"context", {{"cookie", "sid=1"}, {"filename", "one.bin"}}}});
  EXPECT_EQ(r.json()["added"], 2) << r.body;
  const json st = json::parse(readFile(inst.stateFile()));
  for (const auto& t : st["tasks"]) {
    EXPECT_EQ(t["cookie"], "sid=1");
    EXPECT_FALSE(t.contains("browserFilename")) << t.dump();
  }
  // A link without a context is added as before, and its record holds no trace of one.
  const std::string id = add({{"urls", "http://127.0.0.1:9/c.bin"}});
  json rec = stored(id);
  for (const char* key : {"cookie", "referer", "userAgent", "browserFilename"}) EXPECT_FALSE(rec.contains(key)) << key;
  EXPECT_FALSE(inst.api().task(id).contains("session"));

  // A new link on another host leaves the cookies behind; one on the same host keeps them.
  const std::string first = inst.api().status()["tasks"][0]["id"];
  EXPECT_EQ(inst.api().postJSON("/api/pause", {{"id", first}}).status, 200);
  EXPECT_EQ(inst.api().postJSON("/api/changeurl", {{"id", first}, {"url", "http://127.0.0.1:9/moved.bin"}}).status, 200);
  EXPECT_EQ(stored(first)["cookie"], "sid=1");
  EXPECT_EQ(inst.api().postJSON("/api/changeurl", {{"id", first}, {"url", "http://localhost:9/moved.bin"}}).status, 200);
  EXPECT_FALSE(stored(first).contains("cookie"));
}

}  // namespace
