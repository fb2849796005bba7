// The Linux folder chooser behind /api/pickfolder and /api/moveto: the file
// chooser portal on a private session bus (a stand-in portal answers), zenity
// and kdialog (stand-in programs on PATH), and nothing at all.
#include <gtest/gtest.h>

#include <sstream>

#include "support/process.h"
#include "support/task_records.h"

namespace {

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

void writeScript(const fs::path& p, const std::string& body) {
  writeFile(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
}

class FolderChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(app.downloads() / "done.bin", "finished");
    writeState(app, json::array({httpTaskRecord("done00000001", app.downloads(), "done.bin", "done", "http://h/d")}));
  }
  // A stand-in program that records its arguments, one per line, and answers
  // as told: prints `out`, ends with `exit`.
  void fakeProgram(const std::string& name, const std::string& out, int exitCode) {
    writeScript(app.appDir().parent_path() / "bin" / name,
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args(name).string() + "'\n" +
                    (out.empty() ? "" : "printf '%s\\n' '" + out + "'\n") + "exit " + std::to_string(exitCode) + "\n");
  }
  fs::path args(const std::string& name) const { return app.home() / (name + ".args"); }
  std::vector<std::string> argsOf(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(readFile(args(name)));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  json pick(const std::string& initial) { return app.api().postJSON("/api/pickfolder", {{"initial", initial}}).json(); }
  Instance app;
};

TEST_F(FolderChooser, WithoutAnyChooserThePageIsToldToAskForAPath) {
  // zenity is installed, but there is no display for it.
  fakeProgram("zenity", "/never", 0);
  app.start();
  EXPECT_EQ(pick("/tmp"), json({{"ok", false}, {"unavailable", true}}));
  EXPECT_FALSE(fs::exists(args("zenity")));
  auto r = app.api().postJSON("/api/moveto", {{"id", "done00000001"}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "当前环境不支持选择文件夹\n");
}

TEST_F(FolderChooser, ZenityThenKdialogWhereADisplayIs) {
  const fs::path chosen = app.home() / "chosen folder";
  fs::create_directories(chosen);
  fakeProgram("zenity", chosen.string(), 0);
  app.env()["DISPLAY"] = ":7";
  app.start();
  EXPECT_EQ(pick("/srv/start"), json({{"ok", true}, {"path", chosen.string()}}));
  EXPECT_EQ(argsOf("zenity"), (std::vector<std::string>{"--file-selection", "--directory", "--title=选择文件夹",
                                                        "--filename=/srv/start/"}));
  // A folder that is not a whole path (here one that reads as an option)
  // is never handed on: the chooser starts in the home folder.
  pick("--help");
  EXPECT_EQ(argsOf("zenity").back(), "--filename=" + app.home().string() + "/");

  // Moving asks the same chooser, starting where the file is.
  auto r = app.api().postJSON("/api/moveto", {{"id", "done00000001"}});
  EXPECT_EQ(r.json(), json({{"ok", true}, {"path", chosen.string()}})) << r.body;
  EXPECT_TRUE(fs::exists(chosen / "done.bin"));
  EXPECT_EQ(argsOf("zenity").back(), "--filename=" + app.downloads().string() + "/");

  fakeProgram("zenity", "", 1);  // the user cancelled
  EXPECT_EQ(pick("/srv"), json({{"ok", false}, {"path", ""}}));
  r = app.api().postJSON("/api/moveto", {{"id", "done00000001"}});
  EXPECT_EQ(r.json(), json({{"cancelled", true}, {"ok", false}}));

  // A zenity that cannot work hands over to kdialog.
  fakeProgram("zenity", "", 255);
  fakeProgram("kdialog", "/from/kdialog", 0);
  EXPECT_EQ(pick("/srv"), json({{"ok", true}, {"path", "/from/kdialog"}}));
  EXPECT_EQ(argsOf("kdialog"), (std::vector<std::string>{"--title", "选择文件夹", "--getexistingdirectory", "/srv"}));
}

// A session bus of the test's own with a stand-in portal on it.
class PortalBus {
 public:
  PortalBus(const fs::path& dir, const std::string& answer) : dir_(dir) {
    address_ = "unix:path=" + (dir / "bus").string();
    daemon_.start({"dbus-daemon", "--session", "--nofork", "--address=" + address_});
    waitUntil([&] { return fs::exists(dir / "bus"); }, 10s);
    // Debian's own Python, which has the D-Bus bindings (another python3 may come first on PATH).
    portal_.start({"/usr/bin/python3", std::string(BRINDLEX_SOURCE_DIR) + "/tests/support/fake_portal.py", answer,
                   log().string()},
                  {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    ready_ = waitUntil([&] { return portal_.out().find("ready") != std::string::npos; }, 15s);
  }
  ~PortalBus() {
    portal_.signal(15);
    daemon_.signal(15);
    portal_.wait(5s);
    daemon_.wait(5s);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  fs::path log() const { return dir_ / "portal-call.json"; }
  std::string errors() { return portal_.err() + daemon_.err(); }

 private:
  fs::path dir_;
  std::string address_;
  Process daemon_, portal_;
  bool ready_ = false;
};

TEST_F(FolderChooser, ThePortalIsAskedFirst) {
  TempDir busDir;
  PortalBus bus(busDir.path(), "file:///srv/My%20Downloads/%E4%B8%8B%E8%BD%BD");
  ASSERT_TRUE(bus.ready()) << bus.errors();
  fakeProgram("zenity", "/not/this", 0);
  app.env()["DISPLAY"] = ":7";
  app.env()["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  app.start();
  EXPECT_EQ(pick("/srv/start"), json({{"ok", true}, {"path", "/srv/My Downloads/下载"}}));
  EXPECT_EQ(json::parse(readFile(bus.log())),
            json({{"title", "选择文件夹"}, {"directory", true}, {"current_folder", "/srv/start"}}));
  EXPECT_FALSE(fs::exists(args("zenity")));
}

TEST_F(FolderChooser, ACancelInThePortalIsAnAnswer) {
  TempDir busDir;
  PortalBus bus(busDir.path(), "cancel");
  ASSERT_TRUE(bus.ready()) << bus.errors();
  fakeProgram("zenity", "/not/this", 0);
  app.env()["DISPLAY"] = ":7";
  app.env()["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  app.start();
  EXPECT_EQ(pick("/srv"), json({{"ok", false}, {"path", ""}}));
  EXPECT_FALSE(fs::exists(args("zenity")));
}

}  // namespace
