// One instance per port, with the real binary: hand-over of launch targets to a
// running copy, takeover of another version, and what a foreign program on the
// port does to start-up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "api/process_values.h"
#include "base/strutil.h"
#include "base/url.h"
#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;

namespace {

const std::string kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x";

// A running copy of "this program" played by the test: it answers the version
// query with the version it is given and records everything else it receives.
class FakeInstance {
 public:
  enum class OnQuit { Exit, Ignore };
  struct Received {
    std::string path, body, contentType;
  };

  FakeInstance(int port, std::string version, OnQuit onQuit, int failingStatusQueries = 0)
      : version_(std::move(version)), onQuit_(onQuit), failing_(failingStatusQueries) {
    // One listener per port, as the program itself keeps it.
    svr_.set_socket_options([](socket_t s) {
      int yes = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      if (statusQueries_++ < failing_) {
        res.status = 503;
        return;
      }
      res.set_content(nlohmann::json{{"version", version_}, {"tasks", nlohmann::json::array()}}.dump(),
                      "application/json");
    });
    svr_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        received_.push_back({req.path, req.body, req.get_header_value("Content-Type")});
      }
      res.set_content("{\"ok\":true}\n", "application/json");
      if (req.path == "/api/quit" && onQuit_ == OnQuit::Exit) {
        // Like the program: the answer leaves, then the port closes.
        quitter_ = std::thread([this] {
          std::this_thread::sleep_for(350ms);
          svr_.stop();
        });
      }
    });
    if (!svr_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("fake instance cannot bind");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~FakeInstance() {
    if (quitter_.joinable()) quitter_.join();
    svr_.stop();
    thread_.join();
  }
  std::vector<Received> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  int statusQueries() const { return statusQueries_.load(); }

 private:
  std::string version_;
  OnQuit onQuit_;
  int failing_;
  httplib::Server svr_;
  std::thread thread_, quitter_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<int> statusQueries_{0};
};

// A program that is not this one holding the port.
class ForeignListener {
 public:
  enum class Mode { Silent, ReusePortSilent };
  ForeignListener(int port, Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (mode == Mode::ReusePortSilent) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("foreign listener cannot bind");
    // Connections are accepted by the system and never answered.
  }
  ~ForeignListener() { ::close(fd_); }

 private:
  int fd_ = -1;
};

RunResult startAgain(Instance& inst, int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {inst.binary().string(), "-port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToEnd(argv, inst.env());
}

bool logHas(const Instance& inst, const std::string& text) {
  return readFile(inst.logFile()).find(text) != std::string::npos;
}

// Lines the recording xdg-open received, waited for: it is started, not awaited.
std::vector<std::string> waitOpened(const Instance& inst, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto got = inst.openedTargets();
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    got = inst.openedTargets();
  }
  return got;
}

std::string pageURL(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

nlohmann::json tasksOf(Instance& inst) { return inst.api().status()["tasks"]; }

}  // namespace

TEST(SingleInstance, SecondStartHandsEachAddressFormToTheRunningCopy) {
  Instance inst;
  inst.start();
  const int port = inst.port();
  // Links to a closed loopback port: the tasks exist, their downloads just fail.
  const std::string base = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
  struct Case {
    std::string arg, link;
  };
  const Case cases[] = {
      {"brindlex:?url=" + bdx::queryEscape(base + "query.bin"), base + "query.bin"},
      {"brindlex://?url=" + bdx::queryEscape(base + "slashes.bin") + "&from=page", base + "slashes.bin"},
      {"BRINDLEX://" + bdx::queryEscape(base + "escaped.bin"), base + "escaped.bin"},
      {"brindlex:" + base + "plain.bin", base + "plain.bin"},
      {"\"  brindlex:" + base + "quoted.bin  \"", base + "quoted.bin"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = startAgain(inst, port, {c.arg});
    EXPECT_EQ(r.exitCode, 0) << c.arg << "\n" << r.err;
    auto tasks = tasksOf(inst);
    ASSERT_EQ(tasks.size(), ++n) << c.arg;
    bool found = false;
    for (const auto& t : tasks) found = found || t["url"] == c.link;
    EXPECT_TRUE(found) << c.arg << " did not arrive as " << c.link;
  }
  // The second starts logged their decision and opened no page: only the
  // first start's own page is in the browser.
  EXPECT_TRUE(logHas(inst, "launchTarget=true"));
  EXPECT_TRUE(logHas(inst, "single-instance: another Brindlex already serves port " + std::to_string(port) +
                               ", handing over and exiting"));
  EXPECT_EQ(waitOpened(inst, 1), std::vector<std::string>{pageURL(port)});
  EXPECT_TRUE(inst.process().running());
}

TEST(SingleInstance, SecondStartWithoutTargetOpensThePage) {
  Instance inst;
  inst.start();
  auto r = startAgain(inst, inst.port(), {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Nothing of the second start's own: no banner, no tasks.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tasksOf(inst).size(), 0u);
  auto opened = waitOpened(inst, 2);
  EXPECT_EQ(opened, (std::vector<std::string>{pageURL(inst.port()), pageURL(inst.port())}));
  EXPECT_TRUE(logHas(inst, "start: Brindlex v2.0.8 pid="));
  EXPECT_TRUE(logHas(inst, " args=[\"-port\" \"" + std::to_string(inst.port()) + "\"] launchTarget=false"));
}

// Magnet links and .torrent files, seen from the running copy's side: a fake
// same-version instance records what the second start sends, so this holds
// whether or not the BitTorrent engine is in the build.
TEST(SingleInstance, MagnetAndTorrentTargetsArePostedToTheRunningCopy) {
  Instance inst;  // only its installation: the fake serves its port
  TempDir files;
  const std::string torrentBytes = std::string("d4:infod4:name5:x.bin6:lengthi1eee\0\xff", 35);
  writeFile(files / "My File.torrent", torrentBytes);
  fs::create_directories(files / "folder.torrent");

  struct Case {
    std::string arg, path, body;  // body: the JSON expected, or empty for nothing sent
  };
  const Case cases[] = {
      {kMagnet, "/api/add", nlohmann::json{{"urls", kMagnet}}.dump()},
      {"brindlex:?url=" + bdx::queryEscape(kMagnet), "/api/add", nlohmann::json{{"urls", kMagnet}}.dump()},
      {"Brindlex://" + bdx::queryEscape(kMagnet), "/api/add", nlohmann::json{{"urls", kMagnet}}.dump()},
      {"brindlex:" + kMagnet, "/api/add", nlohmann::json{{"urls", kMagnet}}.dump()},
      {(files / "My File.torrent").string(), "/api/addtorrent",
       nlohmann::json{{"data", bdx::base64Encode(torrentBytes)}, {"name", "My File.torrent"}}.dump()},
      // Found as a target but unreadable: nothing is sent, and no page opens.
      {(files / "folder.torrent").string(), "", ""},
  };
  for (const auto& c : cases) {
    FakeInstance fake(inst.port(), bdx::kVersion, FakeInstance::OnQuit::Exit);
    auto r = startAgain(inst, inst.port(), {c.arg});
    EXPECT_EQ(r.exitCode, 0) << c.arg << "\n" << r.err;
    auto got = fake.received();
    if (c.path.empty()) {
      EXPECT_TRUE(got.empty()) << c.arg;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.arg;
    EXPECT_EQ(got[0].path, c.path) << c.arg;
    EXPECT_EQ(nlohmann::json::parse(got[0].body), nlohmann::json::parse(c.body)) << c.arg;
    EXPECT_EQ(got[0].contentType, "application/json") << c.arg;
    EXPECT_EQ(fake.statusQueries(), 1) << c.arg;
  }
  EXPECT_TRUE(inst.openedTargets().empty());

  // A .torrent path that does not exist is no target: the second start just
  // brings the running copy's page up.
  FakeInstance fake(inst.port(), bdx::kVersion, FakeInstance::OnQuit::Exit);
  auto r = startAgain(inst, inst.port(), {(files / "missing.torrent").string()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(fake.received().empty());
  EXPECT_EQ(waitOpened(inst, 1), std::vector<std::string>{pageURL(inst.port())});
}

// Needs the BitTorrent engine: until it is in the build, the running copy
// refuses magnet links and torrent data, and this test skips.
TEST(SingleInstance, RunningCopyGainsMagnetAndTorrentTasks) {
  Instance inst;
  inst.start();
  TempDir files;
  // A single-file torrent of one 16 KiB piece (the piece hash does not matter here).
  writeFile(files / "one.torrent", "d4:infod6:lengthi16384e4:name7:one.bin12:piece lengthi16384e6:pieces20:" +
                                       std::string(20, '\x11') + "ee");
  EXPECT_EQ(startAgain(inst, inst.port(), {kMagnet}).exitCode, 0);
  EXPECT_EQ(startAgain(inst, inst.port(), {(files / "one.torrent").string()}).exitCode, 0);
  // Each second start ends only after its request was answered.
  auto tasks = tasksOf(inst);
  if (tasks.size() < 2) {
    auto probe = inst.api().postJSON("/api/add", {{"urls", "magnet:?xt=urn:btih:" + std::string(40, 'e')}}).json();
    if (probe.value("added", -1) == 0 &&
        probe.value("error", "").find("BT 引擎尚未就绪") != std::string::npos)
      GTEST_SKIP() << "the BitTorrent engine is not in this build yet (/api/add answers \""
                   << probe.value("error", "") << "\")";
  }
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  for (const auto& t : tasks) EXPECT_EQ(t["kind"], "bt") << t.dump();
}

TEST(SingleInstance, OtherVersionIsTakenOver) {
  Instance inst;
  FakeInstance old(inst.port(), "Brindlex v1.9.0", FakeInstance::OnQuit::Exit);
  // The new start opens its own target itself once it is primary.
  const std::string link = "http://127.0.0.1:" + std::to_string(freePort()) + "/new.bin";
  inst.start({"brindlex:?url=" + bdx::queryEscape(link)});
  // The old one answered too while it was still there: wait for the new one.
  auto version = [&] {
    auto s = inst.api().status();
    return s.is_object() ? s.value("version", "") : "";
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (version() != bdx::kVersion && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(version(), bdx::kVersion);

  auto got = old.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/quit");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].contentType, "application/json");
  auto tasks = tasksOf(inst);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["url"], link);

  const std::string log = readFile(inst.logFile());
  const std::string p = std::to_string(inst.port());
  const std::string order[] = {
      "single-instance: running instance is \"Brindlex v1.9.0\", this is \"Brindlex v2.0.8\" — requesting takeover",
      "single-instance: takeover complete, this process becomes primary",
      "single-instance: no running instance on port " + p + ", this process is primary",
      "listener up: 127.0.0.1:" + p};
  size_t at = 0;
  for (const auto& line : order) {
    size_t f = log.find(line, at);
    ASSERT_NE(f, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = f;
  }
  EXPECT_EQ(log.find("takeover failed"), std::string::npos);
}

TEST(SingleInstance, OldVersionThatKeepsServingGetsTheHandOverAfterThePolls) {
  Instance inst;
  FakeInstance old(inst.port(), "Brindlex v3.0.0-beta", FakeInstance::OnQuit::Ignore);
  auto r = startAgain(inst, inst.port(), {kMagnet});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // One query, 24 polls, one last query; then the hand-over.
  EXPECT_EQ(old.statusQueries(), 26);
  auto got = old.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/quit");
  EXPECT_EQ(got[1].path, "/api/add");
  EXPECT_EQ(nlohmann::json::parse(got[1].body), (nlohmann::json{{"urls", kMagnet}}));
  const std::string log = readFile(inst.logFile());
  EXPECT_NE(log.find("— requesting takeover"), std::string::npos);
  EXPECT_NE(log.find("single-instance: takeover failed (old instance still serving), handing over instead"),
            std::string::npos);
  EXPECT_NE(log.find("another Brindlex already serves port " + std::to_string(inst.port())), std::string::npos);
  EXPECT_EQ(log.find("manager ready"), std::string::npos);
}

TEST(SingleInstance, ForeignProgramOnThePortIsFatal) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(int port)> hold;
  };
  auto http = [](std::string version, int status) {
    return [version, status](int port) -> std::shared_ptr<void> {
      auto svr = std::make_shared<httplib::Server>();  // the library's defaults, SO_REUSEPORT included
      svr->Get(".*", [version, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(nlohmann::json{{"version", version}}.dump(), "application/json");
      });
      if (!svr->bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot bind");
      auto th = std::make_shared<std::thread>([svr] { svr->listen_after_bind(); });
      return std::shared_ptr<void>(nullptr, [svr, th](void*) {
        svr->stop();
        th->join();
      });
    };
  };
  const Case cases[] = {
      {"never answers", [](int port) { return std::make_shared<ForeignListener>(port, ForeignListener::Mode::Silent); }},
      {"never answers, shares ports",
       [](int port) { return std::make_shared<ForeignListener>(port, ForeignListener::Mode::ReusePortSilent); }},
      {"another program's version", http("Other v2.0.8", 200)},
      {"lower-case name", http("brindlex v2.0.8", 200)},
      {"not found", http(bdx::kVersion, 404)},
  };
  for (const auto& c : cases) {
    Instance inst;
    auto holder = c.hold(inst.port());
    auto r = startAgain(inst, inst.port(), {});
    const std::string addr = "127.0.0.1:" + std::to_string(inst.port());
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 无法监听 )" + addr +
                                                   "：[^\n]*address already in use\n")))
        << c.name << ": " << r.err;
    EXPECT_TRUE(logHas(inst, "listen FAILED on " + addr + ": ")) << c.name;
    EXPECT_TRUE(inst.openedTargets().empty()) << c.name;
  }
}

// The version query saw nothing, yet the port was taken when the listener
// opened, and by then a copy of this program answers: bring it up and end.
TEST(SingleInstance, ListenerFailureWithAnsweringInstanceOpensItsPage) {
  Instance inst;
  FakeInstance late(inst.port(), bdx::kVersion, FakeInstance::OnQuit::Ignore, /*failingStatusQueries=*/1);
  auto r = startAgain(inst, inst.port(), {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logHas(inst, "listen FAILED on 127.0.0.1:" + std::to_string(inst.port())));
  EXPECT_EQ(waitOpened(inst, 1), std::vector<std::string>{pageURL(inst.port())});
}

TEST(SingleInstance, QuitRequestAnswersSavesAndEnds) {
  Instance inst;
  inst.start();
  auto show = inst.api().post("/api/show");
  EXPECT_EQ(show.status, 200);
  EXPECT_EQ(show.json(), (nlohmann::json{{"ok", true}}));

  struct stat before {};
  ASSERT_EQ(::stat(inst.stateFile().c_str(), &before), 0);
  auto quit = inst.api().post("/api/quit");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.json(), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(inst.waitExit(10s), 0);
  EXPECT_TRUE(logHas(inst, "api: /api/quit received, exiting for version takeover"));
  // Nothing was changed, so only the quit path wrote the state file anew.
  struct stat after {};
  ASSERT_EQ(::stat(inst.stateFile().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(nlohmann::json::parse(readFile(inst.stateFile()), nullptr, false).is_object());
}
