// Who may talk to the control API, with the real binary: programs of another
// account get no answer, a second start hands nothing to another account's
// program on the port, and slow clients cannot hold up quick requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOtherUid = "4343";

std::vector<std::string> asOtherUser() {
  return {"setpriv", "--reuid=" + std::string(kOtherUid), "--regid=" + std::string(kOtherUid), "--clear-groups", "--"};
}

// Another account exists where the tests run as (namespace) root.
bool canSwitchUser() {
  auto argv = asOtherUser();
  argv.push_back("true");
  return runToEnd(argv, {}, 10s).exitCode == 0;
}

// curl as another account (or as this one with `other` false): exit code and body.
RunResult curlAs(bool other, int port, const std::string& path, const std::string& body = "") {
  std::vector<std::string> argv = other ? asOtherUser() : std::vector<std::string>{};
  argv.insert(argv.end(), {"curl", "-sS", "-m", "5", "--noproxy", "*", "-H", "Content-Type: application/json"});
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return runToEnd(argv, {}, 20s);
}

// A program that answers every request like a running copy of this one and
// prints what it receives.
const char* kSquatter = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        print("REQ", self.command, self.path, body, flush=True)
        out = json.dumps({"version": "Brindlex v2.0.8", "tasks": [], "ok": True}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("READY", flush=True)
s.serve_forever()
)PY";

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has ended the connection (end of stream or reset);
// whatever it answered before is read and dropped.
bool closedByServer(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

}  // namespace

TEST(ApiPeer, AnotherAccountGetsNoAnswerAndChangesNothing) {
  if (!canSwitchUser()) GTEST_SKIP() << "no second account can be used here";
  Instance inst;
  inst.start();
  const int port = inst.port();
  const std::string dir = inst.downloads().string();
  TempDir victim;
  writeFile(victim / "secret.txt", "secret");
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/api/status", ""},
      {"/api/settings", R"({"downloadDir":"/tmp/elsewhere"})"},
      {"/api/add", R"({"urls":"http://127.0.0.1:9/x.desktop"})"},
      {"/api/hash", nlohmann::json{{"path", (victim / "secret.txt").string()}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = curlAs(true, port, c.path, c.body);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // Refused at once, not left to time out.
    EXPECT_EQ(r.err.find("timed out"), std::string::npos) << r.err;
  }
  auto s = inst.api().status();
  EXPECT_EQ(s["downloadDir"], dir);
  EXPECT_TRUE(s["tasks"].empty());
  // This account's scripts need nothing but plain curl.
  auto mine = curlAs(false, port, "/api/status");
  EXPECT_EQ(mine.exitCode, 0) << mine.err;
  EXPECT_NE(mine.out.find("\"version\":\"Brindlex v2.0.8\""), std::string::npos);
  // The refusals cost the instance nothing: it still serves.
  EXPECT_EQ(inst.api().get("/api/status").status, 200);
}

TEST(ApiPeer, SecondStartHandsNothingToAnotherAccountsProgramOnThePort) {
  if (!canSwitchUser()) GTEST_SKIP() << "no second account can be used here";
  const std::string target = "brindlex:?url=https%3A%2F%2Fintranet.example%2Freport.pdf%3Ftoken%3DSECRET";
  for (bool foreign : {true, false}) {
    SCOPED_TRACE(foreign ? "another account's program" : "this account's program");
    Instance inst;
    const int port = freePort();
    Process squatter;
    std::vector<std::string> argv = foreign ? asOtherUser() : std::vector<std::string>{};
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", kSquatter, std::to_string(port)});
    squatter.start(argv);
    ASSERT_TRUE(waitUntil([&] { return squatter.out().find("READY") != std::string::npos; }, 20s)) << squatter.err();

    auto r = runToEnd({inst.binary().string(), "-port", std::to_string(port), target}, inst.env());
    std::this_thread::sleep_for(300ms);  // anything sent has arrived
    const std::string got = squatter.out();
    if (foreign) {
      // Not even the version query: the owner is checked before a byte is sent.
      EXPECT_EQ(got.find("REQ"), std::string::npos) << got;
      EXPECT_EQ(got.find("SECRET"), std::string::npos);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find("无法监听 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err;
      EXPECT_TRUE(inst.openedTargets().empty());
      EXPECT_NE(readFile(inst.logFile()).find("held by a program of another user"), std::string::npos);
    } else {
      // The same program run by this account is taken for a running copy: the
      // check above is what stops the hand-over.
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(got.find("REQ GET /api/status"), std::string::npos) << got;
      EXPECT_NE(got.find("token=SECRET"), std::string::npos) << got;
    }
    squatter.signal(SIGKILL);
    squatter.wait(5s);
  }
}

TEST(ApiSlowClients, TricklingClientsNeitherStarveQuickRequestsNorStayForever) {
  Instance inst;
  inst.start();
  const int port = inst.port();
  const auto t0 = Clock::now();
  auto secs = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  // 300 clients that arrive over the first second or two, send one more
  // header line every second and never finish their request; one that says
  // nothing at all; one whose body never completes.
  struct Client {
    int fd;
    double opened, closed = -1;
  };
  std::vector<Client> tricklers;
  Client silent{connectTo(port), secs()};
  Client slowBody{connectTo(port), secs()};
  ASSERT_GE(silent.fd, 0);
  ASSERT_GE(slowBody.fd, 0);
  const std::string head = "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  ::send(slowBody.fd, head.data(), head.size(), MSG_NOSIGNAL);

  double slowest = 0;
  int polls = 0;
  auto lastTrickle = Clock::now();
  auto allClosed = [&] {
    return tricklers.size() == 300 && silent.closed >= 0 && slowBody.closed >= 0 &&
           std::all_of(tricklers.begin(), tricklers.end(), [](const Client& c) { return c.closed >= 0; });
  };
  while (secs() < 30 && !allClosed()) {
    for (int i = 0; i < 25 && tricklers.size() < 300; ++i) {
      int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      ::send(fd, "GET /api/status HTTP/1.1\r\n", 26, MSG_NOSIGNAL);
      tricklers.push_back({fd, secs()});
    }
    if (Clock::now() - lastTrickle >= 1s) {
      lastTrickle = Clock::now();
      for (auto& c : tricklers)
        if (c.closed < 0) ::send(c.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      if (slowBody.closed < 0) ::send(slowBody.fd, " ", 1, MSG_NOSIGNAL);
    }
    auto q = Clock::now();
    auto r = inst.api().get("/api/status");
    double took = std::chrono::duration<double>(Clock::now() - q).count();
    EXPECT_EQ(r.status, 200);
    slowest = std::max(slowest, took);
    ++polls;
    for (Client* c : {&silent, &slowBody})
      if (c->closed < 0 && closedByServer(c->fd)) c->closed = secs();
    for (auto& c : tricklers)
      if (c.closed < 0 && closedByServer(c.fd)) c.closed = secs();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(slowest, 1.0) << "slowest /api/status of " << polls;
  // Heads get 5 s, an idle connection 5 s, a body 15 s after its head; the
  // upper bounds allow for a loaded machine.
  ASSERT_EQ(tricklers.size(), 300u);
  double shortest = 1e9, longest = 0;
  for (const auto& c : tricklers) {
    ASSERT_GE(c.closed, 0) << "a trickling client still connected after 30 s";
    shortest = std::min(shortest, c.closed - c.opened);
    longest = std::max(longest, c.closed - c.opened);
  }
  EXPECT_GE(shortest, 4.0);
  EXPECT_LE(longest, 12.0);
  EXPECT_GE(silent.closed - silent.opened, 4.0);
  EXPECT_LE(silent.closed - silent.opened, 12.0);
  EXPECT_GE(slowBody.closed - slowBody.opened, 14.0);
  EXPECT_LE(slowBody.closed - slowBody.opened, 25.0);
  for (const auto& c : tricklers) ::close(c.fd);
  ::close(silent.fd);
  ::close(slowBody.fd);
  // The pause never ran and the instance is as it was.
  EXPECT_TRUE(inst.api().status()["tasks"].empty());
}
