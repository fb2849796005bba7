// The real binary: options, the state folder, the start-up log, the listener
// and how the process ends.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <regex>
#include <thread>

#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;

TEST(Startup, VersionHelpAndBadOptionsTouchNothing) {
  Instance inst;
  fs::remove(inst.stateFile());
  auto v = runToEnd({inst.binary().string(), "-version"}, inst.env());
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "Brindlex v2.0.8\n");
  auto h = runToEnd({inst.binary().string(), "--h"}, inst.env());
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_NE(h.out.find("-port int"), std::string::npos);
  auto bad = runToEnd({inst.binary().string(), "-bogus"}, inst.env());
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage of brindlex"), std::string::npos);
  EXPECT_FALSE(fs::exists(inst.logFile()));
  EXPECT_FALSE(fs::exists(inst.stateFile()));
  EXPECT_TRUE(inst.openedTargets().empty());
}

TEST(Startup, ServesLogsAndEndsWithStatusZeroOnSigterm) {
  Instance inst;
  inst.start();
  // The banner, the page opened once through the desktop, loopback only.
  for (int i = 0; i < 200 && inst.openedTargets().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inst.openedTargets(),
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(inst.port()) + "/"});
  EXPECT_NE(inst.process().out().find("Brindlex v2.0.8 已启动: http://127.0.0.1:" + std::to_string(inst.port()) +
                                      "/  (状态目录: " + inst.appDir().string() +
                                      ", 下载目录: " + inst.downloads().string() + ")\n"),
            std::string::npos)
      << inst.process().out();
  Api other(inst.port());
  EXPECT_EQ(runToEnd({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                      "http://127.0.0.2:" + std::to_string(inst.port()) + "/api/status"})
                .out,
            "000");
  inst.stop(SIGTERM);
  EXPECT_EQ(inst.process().exitCode(), 0);

  std::string log = readFile(inst.logFile());
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  const std::string p = std::to_string(inst.port());
  std::regex want(ts + R"(start: Brindlex v2\.0\.8 pid=\d+ args=\["-port" ")" + p + R"("\] launchTarget=false\n)" +
                  ts + "single-instance: no running instance on port " + p + R"(, this process is primary\n)" + ts +
                  "manager ready: stateDir=" + inst.appDir().string() + " downloadDir=" + inst.downloads().string() +
                  R"(\n)" + ts + "listener up: 127\\.0\\.0\\.1:" + p + R"(\n)");
  EXPECT_TRUE(std::regex_match(log, want)) << log;

  // A second start appends to the same log.
  inst.start();
  inst.stop();
  log = readFile(inst.logFile());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
}

TEST(Startup, PortHeldByAForeignProgramIsFatal) {
  Instance inst;
  // Something that accepts connections but is not this program.
  Process squatter;
  squatter.start({"python3", "-c",
                  "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," + std::to_string(inst.port()) +
                      "))\ns.listen(5)\ntime.sleep(60)"});
  for (int i = 0; i < 500; ++i) {
    if (runToEnd({"python3", "-c",
                  "import socket\ns=socket.socket()\ns.connect(('127.0.0.1'," + std::to_string(inst.port()) + "))"})
            .exitCode == 0)
      break;
    std::this_thread::sleep_for(20ms);
  }
  auto r = runToEnd({inst.binary().string(), "-port", std::to_string(inst.port())}, inst.env(), 20s);
  EXPECT_EQ(r.exitCode, 1);
  std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 无法监听 127\.0\.0\.1:)" + std::to_string(inst.port()) +
                   R"(：listen tcp 127\.0\.0\.1:\d+: bind: address already in use\n)");
  EXPECT_TRUE(std::regex_match(r.err, fatal)) << r.err;
  EXPECT_NE(readFile(inst.logFile()).find("listen FAILED on 127.0.0.1:" + std::to_string(inst.port())),
            std::string::npos);
  squatter.signal(SIGKILL);
}

TEST(Startup, DirOptionPersists) {
  Instance inst;
  fs::path other = inst.home() / "elsewhere";
  inst.start({"-dir", other.string()});
  EXPECT_TRUE(fs::is_directory(other));
  inst.stop();
  inst.start();
  EXPECT_EQ(inst.api().status()["downloadDir"], other.string());
  inst.stop();
}

// A relative folder is taken from where the program was started, once: a later
// start from another directory keeps the same folder.
TEST(Startup, RelativeDirOptionIsResolvedOnce) {
  Instance inst;
  fs::create_directories(inst.home() / "work");
  inst.setWorkingDir(inst.home() / "work");
  inst.start({"-dir", "./rel/../dl"});
  const fs::path want = inst.home() / "work" / "dl";
  EXPECT_EQ(inst.api().status()["downloadDir"], want.string());
  EXPECT_TRUE(fs::is_directory(want));
  inst.stop();
  inst.setWorkingDir(inst.home());
  inst.start();
  EXPECT_EQ(inst.api().status()["downloadDir"], want.string());
  EXPECT_FALSE(fs::exists(inst.home() / "dl"));
  inst.stop();
}

TEST(Startup, UnwritableProgramFolderPutsStateInHome) {
  Instance inst;
  // A read-only view of the program's folder (the test runs as root, where
  // permission bits alone would not stop a write).
  std::string app = inst.appDir().string();
  if (::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, app.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot make a read-only mount here";
  inst.start();
  auto status = inst.api().status();
  inst.api().post("/api/add", R"({"urls":"http://127.0.0.1:9/x"})");  // any change saves
  inst.stop();
  ::umount(app.c_str());
  EXPECT_TRUE(fs::exists(inst.home() / ".valtrune" / "brindlex-startup.log"));
  EXPECT_TRUE(fs::exists(inst.home() / ".valtrune" / "valtrune-state.json"));
  EXPECT_FALSE(fs::exists(inst.appDir() / ".valtrune-write-test"));
  EXPECT_EQ(status["downloadDir"], (inst.home() / "Downloads").string());
}

TEST(Startup, WritableProgramFolderLeavesNoWriteTestBehind) {
  Instance inst;
  inst.start();
  inst.stop();
  EXPECT_FALSE(fs::exists(inst.appDir() / ".valtrune-write-test"));
  EXPECT_TRUE(fs::exists(inst.stateFile()));
  EXPECT_FALSE(fs::exists(inst.home() / ".valtrune"));
}

// Two instances on one state folder would each save their own tasks over the
// other's: a second start on another port ends at once with status 1 and a
// message, and leaves the first one's state as it was.
TEST(Startup, ASecondInstanceOnTheSameStateFolderStops) {
  Instance inst;
  inst.start();
  ASSERT_EQ(inst.api().post("/api/add", R"({"urls":"http://127.0.0.1:9/kept.bin"})").status, 200);
  const std::string id = inst.api().status()["tasks"][0]["id"];
  inst.api().post("/api/pause", R"({"id":")" + id + R"("})");
  std::this_thread::sleep_for(2500ms);  // the autosaver has nothing left to write
  const std::string state = readFile(inst.stateFile());
  ASSERT_NE(state.find("kept.bin"), std::string::npos);

  const int other = freePort();
  auto r = runToEnd({inst.binary().string(), "-port", std::to_string(other)}, inst.env(), 15s);
  EXPECT_EQ(r.exitCode, 1);
  std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 状态目录 )" + inst.appDir().string() +
                   R"( 正被另一个 Brindlex 使用，请先退出它再启动。\n)");
  EXPECT_TRUE(std::regex_match(r.err, fatal)) << r.err;
  EXPECT_EQ(readFile(inst.stateFile()), state);
  EXPECT_EQ(Api(other).get("/api/status").status, 0);
  EXPECT_EQ(inst.api().status()["tasks"].size(), 1u);
  EXPECT_NE(readFile(inst.logFile()).find("state folder in use by another instance: " + inst.appDir().string()),
            std::string::npos);
  inst.stop();
}
