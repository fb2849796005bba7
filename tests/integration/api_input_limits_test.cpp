// Bounded request input through the real program: body caps per route, the
// shape of JSON bodies, long links, control characters on their way into a
// request line, and the memory a burst of large bodies leaves behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "support/process.h"
#include "support/raw_server.h"
#include "support/task_records.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One raw connection to the program, for what a client library would not send.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Conn() { ::close(fd_); }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything the program writes until it closes the connection or stays
  // silent for `quiet`; `closed` tells which.
  std::string readAll(bool& closed, std::chrono::milliseconds quiet = 1500ms) {
    std::string out;
    closed = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string head(const std::string& method, const std::string& path, int port, const std::string& extra) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string bodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A JSON object of exactly `size` bytes: `prefix` members, then padding.
std::string padded(const std::string& prefix, size_t size) {
  std::string start = "{" + prefix + (prefix.empty() ? "" : ",") + R"("pad":")";
  return start + std::string(size - start.size() - 2, 'x') + "\"}";
}

class InputLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inst_ = new bdxtest::Instance();
    bdxtest::writeState(*inst_, json::array());
    inst_->start();
  }
  static void TearDownTestSuite() {
    inst_->stop();
    delete inst_;
  }
  bdxtest::Api& api() { return inst_->api(); }
  int port() { return inst_->port(); }
  static bdxtest::Instance* inst_;
};
bdxtest::Instance* InputLimits::inst_ = nullptr;

TEST_F(InputLimits, EachRouteRefusesALongerBodyBeforeReadingIt) {
  struct Case {
    const char* path;
    size_t cap;
  };
  const Case cases[] = {{"/api/pause", 16 << 20},    {"/api/status", 64 << 10},  {"/api/nope", 64 << 10},
                        {"/api/rename", 64 << 10},
                        {"/api/add", 1 << 20},       {"/api/settings", 1 << 20}, {"/api/addtorrent", 24 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the head is sent: the answer comes without waiting for the body,
    // and the connection ends with it.
    Conn conn(port());
    conn.send(head("POST", c.path, port(), "Content-Length: " + std::to_string(c.cap + 1) + "\r\n"));
    bool closed = false;
    std::string answer = conn.readAll(closed);
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_EQ(bodyOf(answer), "request body too large (at most " + std::to_string(c.cap) + " bytes here)\n");
    EXPECT_TRUE(closed);
  }
  // A body of exactly the cap is read and handled.
  EXPECT_EQ(api().post("/api/rename", padded(R"("id":"x")", 64 << 10)).body, "任务不存在\n");
  EXPECT_EQ(api().post("/api/add", padded(R"("urls":" ")", 1 << 20)).body, "no urls\n");
  // The largest torrent the program takes, in Base64 with escaped line
  // breaks, fits; one byte more is refused by size after decoding.
  std::string b64 = bdxtest::randomData(16 * 1024 * 1024 + 1, 3);
  {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string enc;
    for (size_t i = 0; i < b64.size(); i += 3) {
      uint32_t v = uint32_t(uint8_t(b64[i])) << 16;
      if (i + 1 < b64.size()) v |= uint32_t(uint8_t(b64[i + 1])) << 8;
      if (i + 2 < b64.size()) v |= uint8_t(b64[i + 2]);
      enc += abc[(v >> 18) & 63];
      enc += abc[(v >> 12) & 63];
      enc += i + 1 < b64.size() ? abc[(v >> 6) & 63] : '=';
      enc += i + 2 < b64.size() ? abc[v & 63] : '=';
      if (enc.size() % 80 == 76) enc += "\\r\\n";
    }
    b64 = std::move(enc);
  }
  const std::string torrent = R"({"name":"big.torrent","data":")" + b64 + "\"}";
  ASSERT_LE(torrent.size(), size_t(24) << 20);
  auto r = api().post("/api/addtorrent", torrent);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "种子文件过大\n");
}

TEST_F(InputLimits, BodiesNeedALengthThatIsANumber) {
  struct Case {
    std::string header;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", 411, "request body needs a Content-Length\n"},
      {"Content-Length: abc\r\n", 400, "bad Content-Length\n"},
      {"Content-Length: -5\r\n", 400, "bad Content-Length\n"},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", 400, "bad Content-Length\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Conn conn(port());
    conn.send(head("POST", "/api/pause", port(), c.header) + "2\r\n{}\r\n0\r\n\r\n");
    bool closed = false;
    std::string answer = conn.readAll(closed);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_EQ(bodyOf(answer), c.body);
    EXPECT_TRUE(closed);
  }
}

// The body of a request answered before it was read stays unread: the rest of
// the connection is never taken for a request of its own.
TEST_F(InputLimits, RefusedBodyIsNeverTakenForTheNextRequest) {
  const int before = api().status()["settings"]["maxConcurrent"];
  const std::string inner = R"({"maxConcurrent":7})";
  const std::string smuggled = head("POST", "/api/settings", port(),
                                    "Content-Length: " + std::to_string(inner.size()) + "\r\n") + inner;
  struct Case {
    const char* name;
    std::string firstHead;
    int status;
  };
  const Case cases[] = {
      {"over the cap", head("POST", "/api/rename", port(), "Content-Length: 70000\r\n"), 413},
      {"not JSON", head("POST", "/api/pause", port(),
                        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(smuggled.size() + 8000) + "\r\n"),
       415},
      {"a GET", head("GET", "/api/pause", port(),
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(smuggled.size() + 8000) +
                         "\r\n"),
       405},
      {"foreign origin", head("POST", "/api/pause", port(),
                              "Origin: https://evil.example\r\nContent-Length: " + std::to_string(smuggled.size() + 8000) +
                                  "\r\n"),
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.send(c.firstHead);
    std::this_thread::sleep_for(200ms);  // the answer is out before the body arrives
    conn.send(std::string(8000, '\n') + smuggled);
    bool closed = false;
    std::string answer = conn.readAll(closed);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.1", 8), std::string::npos) << "a second answer on the connection";
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(api().status()["settings"]["maxConcurrent"], before);
}

TEST_F(InputLimits, NestingAndLengthOfJSON) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto list = [](int n) {
    std::string s = "[0";
    for (int i = 1; i < n; ++i) s += ",0";
    return s + "]";
  };
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {R"({"n":2,"x":)" + nested(63) + "}", 200},   // 64 levels with the object
      {R"({"n":2,"x":)" + nested(64) + "}", 400},
      {"\xEF\xBB\xBF" + nested(65), 400},           // a byte order mark in front changes nothing
      {R"({"n":2,"x":")" + nested(100) + "\"}", 200}, // brackets inside a text are text
      {R"({"n":2,"x":)" + list(9998) + "}", 200},    // 10,000 values in all
      {R"({"n":2,"x":)" + list(9999) + "}", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto r = api().post("/api/pieces", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "bad json\n");
    }
  }
  // A small command full of brackets is cheap and does nothing; so is the
  // largest body of a form route.
  EXPECT_EQ(api().post("/api/pause", std::string(64 << 10, '[')).body, "{\"ok\":true}\n");
  EXPECT_EQ(api().post("/api/add", std::string(1 << 20, '[')).body, "bad json\n");
  EXPECT_EQ(api().post("/api/settings", std::string(1 << 20, '{')).body, "bad json\n");
}

TEST_F(InputLimits, LinksLongerThan8KiBAreRefused) {
  const std::string base = "http://127.0.0.1:9/";
  const std::string longest = base + std::string(8192 - base.size(), 'a');
  const std::string tooLong = longest + "a";
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'b') + "&dn=" + std::string(8192, 'n');

  auto r = api().postJSON("/api/add", {{"urls", tooLong + "\n" + magnet + "\n" + longest}}).json();
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["error"], "链接过长（最长 8 KiB）");
  ASSERT_EQ(r["failed"].size(), 2u);
  EXPECT_EQ(r["failed"][1]["error"], "链接过长（最长 8 KiB）");

  std::string id;
  const json tasks = api().status()["tasks"];
  for (const auto& t : tasks)
    if (t["url"] == longest) id = t["id"];
  ASSERT_FALSE(id.empty());
  api().postJSON("/api/pause", {{"id", id}});
  auto c = api().postJSON("/api/changeurl", {{"id", id}, {"url", tooLong}});
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body, "链接过长（最长 8 KiB）\n");
  EXPECT_EQ(api().task(id)["url"], longest);
  api().postJSON("/api/remove", {{"id", id}});
}

int64_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// Eight bodies of their routes' largest size at once (two of them torrents of
// 24 MiB); afterwards the memory goes back to the system. The sanitizer's own quarantine of freed blocks is turned off, as it
// would otherwise hold them by design.
TEST(InputMemory, LargeBodiesLeaveNoResidentMemoryBehind) {
  bdxtest::Instance inst;
  const char* asan = std::getenv("ASAN_OPTIONS");
  inst.env()["ASAN_OPTIONS"] = std::string(asan ? asan : "") +
                               ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
                               ":allocator_release_to_os_interval_ms=100";
  bdxtest::writeState(inst, json::array());
  inst.start();
  // Measured against the program's own size before the burst (a sanitizer
  // build starts near 100 MiB).
  const int64_t idle = rssKiB(inst.process().pid());
  const std::string torrent = R"({"data":")" + std::string((24 << 20) - 12, 'A') + "\"}";
  const std::string add = padded(R"("urls":" ")", 1 << 20);
  const std::string settings = padded("", 1 << 20);
  std::vector<std::thread> senders;
  std::mutex mu;
  std::vector<int> statuses;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      const char* path = i < 2 ? "/api/addtorrent" : i < 5 ? "/api/add" : "/api/settings";
      const std::string& body = i < 2 ? torrent : i < 5 ? add : settings;
      httplib::Client cli("127.0.0.1", inst.port());
      cli.set_read_timeout(280, 0);  // a sanitizer build on a busy machine is slow
      cli.set_write_timeout(280, 0);
      auto r = cli.Post(path, body, "application/json");
      int s = r ? r->status : 0;
      std::lock_guard lk(mu);
      statuses.push_back(s);
    });
  for (auto& t : senders) t.join();
  for (int s : statuses) EXPECT_NE(s, 0);  // every one was answered
  int64_t kib = 0;
  bdxtest::waitUntil([&] { return (kib = rssKiB(inst.process().pid())) < idle + 32 * 1024; }, 15s);
  EXPECT_LT(kib, idle + 32 * 1024) << "idle " << idle << " KiB";
  EXPECT_EQ(inst.api().get("/api/status").status, 200);
}

// A user agent or proxy address with line breaks never reaches a request,
// also when it comes from a state file written before such values were refused.
TEST(InputControlCharacters, NeverReachARequestLine) {
  std::mutex mu;
  std::vector<bdxtest::RawRequest> seen;
  const std::string data(1024, 'd');
  bdxtest::RawServer server([&](const bdxtest::RawRequest& req, bdxtest::RawConn& c) {
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    bdxtest::RawServer::serveRange(req, c, data);
  });
  bdxtest::Instance inst;
  bdxtest::writeState(inst, json::array(),
                      {{"userAgent", "Mozilla\r\nX-Injected: yes\r\nCookie: session=stolen"},
                       {"proxyAddr", "127.0.0.1\r\nX-Other: 1"}});
  inst.start();
  auto st = inst.api().status()["settings"];
  EXPECT_EQ(st["userAgent"], "");
  EXPECT_EQ(st["proxyAddr"], "");
  auto bad = inst.api().postJSON("/api/settings", {{"userAgent", "Mozilla\r\nX-Injected: yes"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(inst.api().post("/api/settings", R"({"userAgent":"Kept/1"})").status, 200);
  EXPECT_EQ(inst.api().postJSON("/api/settings", {{"userAgent", "New\n"}}).status, 400);
  EXPECT_EQ(inst.api().status()["settings"]["userAgent"], "Kept/1");

  inst.api().postJSON("/api/add", {{"urls", server.url("/f.bin")}});
  ASSERT_TRUE(bdxtest::waitUntil([&] {
    auto t = inst.api().status()["tasks"];
    return !t.empty() && t[0]["status"] == "done";
  }));
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.count("x-injected"), 0u);
    EXPECT_EQ(r.headers.count("cookie"), 0u);
    EXPECT_EQ(r.headers.at("user-agent"), "Kept/1");
  }
}

}  // namespace
