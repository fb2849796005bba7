// Linux desktop integration against Debian's real xdg-mime and
// update-desktop-database in a temporary home folder: the handler entry and
// the MIME defaults, the status the running program reports about them, the
// autostart entry, and opening things through xdg-open.
//
// The registration operations run in this test process (as the program runs
// them for /api/setdefault and the settings), with HOME and PATH pointed at the
// temporary world; the status comes from the real binary in the same world.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "api/process_values.h"
#include "base/url.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;

namespace {

// Desktop sessions change what xdg-mime does; the tests want its plain form.
const char* const kSessionVars[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME",    "XDG_CONFIG_DIRS",
                                    "XDG_DATA_DIRS",   "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                                    "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                                    "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DISPLAY",
                                    "WAYLAND_DISPLAY"};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the recording xdg-open stays in front; xdg-mime and
    // update-desktop-database are the system's own.
    const fs::path bin = inst_.appDir().parent_path() / "bin";
    fs::remove(bin / "xdg-mime");
    fs::remove(bin / "update-desktop-database");
    ASSERT_TRUE(fs::exists("/usr/bin/xdg-mime")) << "xdg-utils is not installed";
    ASSERT_TRUE(fs::exists("/usr/bin/update-desktop-database")) << "desktop-file-utils is not installed";
    path_ = bin.string() + ":/usr/bin:/bin";
    inst_.env()["PATH"] = path_;
    for (const char* v : kSessionVars) inst_.env()[v] = "";
    for (const char* v : {"HOME", "PATH"}) saved_.emplace_back(v, std::getenv(v) ? std::getenv(v) : "");
    ::setenv("HOME", inst_.home().c_str(), 1);
    ::setenv("PATH", path_.c_str(), 1);
    for (const char* v : kSessionVars) ::unsetenv(v);
    bdx::autostartSilent.store(false);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  fs::path applications() const { return inst_.home() / ".local/share/applications"; }
  fs::path autostartEntry() const { return inst_.home() / ".config/autostart/brindlex.desktop"; }
  std::string self() const { return bdx::platform::executablePath()->string(); }

  // What the desktop itself answers, asked the way a user would.
  std::string xdgDefault(const std::string& mime) {
    auto r = runToEnd({"xdg-mime", "query", "default", mime}, inst_.env());
    return r.out;
  }
  nlohmann::json defaultStatus() { return inst_.api().status()["defaultStatus"]; }
  // The program's status, polled until `pred` holds; the time that took.
  std::chrono::milliseconds waitStatus(const std::function<bool(const nlohmann::json&)>& pred,
                                       std::chrono::seconds limit = 10s) {
    auto start = std::chrono::steady_clock::now();
    while (!pred(defaultStatus()) && std::chrono::steady_clock::now() - start < limit)
      std::this_thread::sleep_for(50ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  Instance inst_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

TEST_F(Desktop, MakeDefaultThenAnotherDefaultForMagnet) {
  inst_.start();
  EXPECT_EQ(defaultStatus(), (nlohmann::json{{"magnet", false}, {"torrent", false}, {"protocol", false},
                                             {"isDefault", false}}));

  bdx::applyDefaultTool();

  const fs::path entry = applications() / "brindlex.desktop";
  EXPECT_EQ(readFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brindlex\n"
            "Comment=多线程下载管理器\n"
            "Exec=\"" + self() + "\" %U\n"
            "Icon=brindlex\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=application/x-bittorrent;x-scheme-handler/magnet;x-scheme-handler/brindlex;\n");
  EXPECT_EQ(modeOf(entry), 0644u);
  EXPECT_EQ(modeOf(applications()), 0755u);
  EXPECT_EQ(modeOf(inst_.home() / ".local"), 0755u);
  EXPECT_FALSE(fs::exists(applications() / "brindlex.desktop.tmp"));
  // update-desktop-database indexed the folder.
  EXPECT_NE(readFile(applications() / "mimeinfo.cache").find("x-scheme-handler/brindlex=brindlex.desktop"),
            std::string::npos);
  for (const char* mime : {"application/x-bittorrent", "x-scheme-handler/magnet", "x-scheme-handler/brindlex"})
    EXPECT_EQ(xdgDefault(mime), "brindlex.desktop\n") << mime;
  auto parts = bdx::defaultAssocParts();
  EXPECT_TRUE(parts.magnet && parts.torrent && parts.protocol);

  // The running program had the old answer cached; within its 3 seconds it
  // sees the new one.
  waitStatus([](const nlohmann::json& s) { return s["isDefault"] == true; });
  EXPECT_EQ(defaultStatus(), (nlohmann::json{{"magnet", true}, {"torrent", true}, {"protocol", true},
                                             {"isDefault", true}}));

  // Another program takes magnet links (xdg-mime passes over entries whose
  // program does not exist).
  writeFile(applications() / "other.desktop",
            "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true %U\nMimeType=x-scheme-handler/magnet;\n");
  ASSERT_EQ(runToEnd({"xdg-mime", "default", "other.desktop", "x-scheme-handler/magnet"}, inst_.env()).exitCode, 0);
  ASSERT_EQ(xdgDefault("x-scheme-handler/magnet"), "other.desktop\n");
  auto took = waitStatus([](const nlohmann::json& s) { return s["magnet"] == false; });
  EXPECT_EQ(defaultStatus(), (nlohmann::json{{"magnet", false}, {"torrent", true}, {"protocol", true},
                                             {"isDefault", false}}));
  // The status is cached for 3 seconds; then the old answer serves while the
  // queries, which take a moment, run in the background.
  EXPECT_LT(took, 3s + 4s) << "magnet stayed true for " << took.count() << " ms";
}

TEST_F(Desktop, MakeDefaultWithoutTheDesktopCommandsStillWritesTheEntry) {
  TempDir empty;
  ::setenv("PATH", empty.str().c_str(), 1);
  bdx::applyDefaultTool();
  EXPECT_NE(readFile(applications() / "brindlex.desktop").find("Exec=\"" + self() + "\" %U\n"), std::string::npos);
  auto parts = bdx::defaultAssocParts();
  EXPECT_FALSE(parts.magnet || parts.torrent || parts.protocol);
}

TEST_F(Desktop, AutostartOnOffAndSilent) {
  inst_.start();
  auto autostartShown = [&] { return inst_.api().status()["settings"]["autostart"]; };
  EXPECT_EQ(autostartShown(), false);

  // Off without a file: nothing happens, nothing is created.
  bdx::applyAutoStart(false);
  EXPECT_FALSE(fs::exists(inst_.home() / ".config"));
  EXPECT_FALSE(bdx::autoStartEnabled());

  const std::string head = "[Desktop Entry]\nType=Application\nName=Brindlex\n";
  const std::string tail = "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  bdx::applyAutoStart(true);
  EXPECT_EQ(readFile(autostartEntry()), head + "Exec=\"" + self() + "\"\n" + tail);
  EXPECT_EQ(modeOf(autostartEntry()), 0644u);
  EXPECT_EQ(modeOf(autostartEntry().parent_path()), 0755u);
  EXPECT_EQ(modeOf(inst_.home() / ".config"), 0755u);
  EXPECT_TRUE(bdx::autoStartEnabled());
  EXPECT_EQ(autostartShown(), true);

  bdx::autostartSilent.store(true);
  bdx::applyAutoStart(true);
  const std::string silent = readFile(autostartEntry());
  EXPECT_EQ(silent, head + "Exec=\"" + self() + "\" --tray\n" + tail);

  bdx::applyAutoStart(false);
  EXPECT_FALSE(fs::exists(autostartEntry()));
  EXPECT_EQ(autostartShown(), false);

  // Whatever put a file there, and whatever it holds, autostart shows on.
  writeFile(autostartEntry(), "written by hand\n");
  EXPECT_EQ(autostartShown(), true);

  // A start from the silent entry (its arguments after the program) still
  // opens the page in the browser.
  const std::string execLine = silent.substr(silent.find("Exec="));
  const std::string args = execLine.substr(execLine.find("\" ") + 2, execLine.find('\n') - execLine.find("\" ") - 2);
  ASSERT_EQ(args, "--tray");
  Instance fromLogin;
  fromLogin.start({args});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fromLogin.openedTargets().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fromLogin.openedTargets(),
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(fromLogin.port()) + "/"});
}

TEST_F(Desktop, OpeningThroughXdgOpen) {
  TempDir bin;
  const fs::path log = bin / "opened.log";
  // One append per call, so calls that run at the same time never mix their lines.
  writeFile(bin / "xdg-open", "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\nprintf '%s\\n' \"$line\" >> '" +
                                  log.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755), fs::perm_options::replace);
  ::setenv("PATH", bin.str().c_str(), 1);
  auto waitLines = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = readFile(log);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  };

  // One argument each, passed as it is: nothing reads it as a shell would.
  const std::string odd = "/tmp/a b/$(touch x);`id` 'q'.txt";
  EXPECT_TRUE(bdx::shellOpen("https://example.com/?a=1&b=2"));
  EXPECT_TRUE(bdx::openLocalFile(odd));
  bdx::openFolder("/tmp/some folder");
  auto ext = bdx::openBrowserExtensions("firefox");
  const std::string extFolder = (fs::path(self()).parent_path() / "extension-firefox").string();
  EXPECT_EQ(ext.browser, "firefox");
  EXPECT_EQ(ext.name, "Firefox");
  EXPECT_FALSE(ext.launched);
  EXPECT_FALSE(ext.copied);
  EXPECT_EQ(ext.folder, extFolder);
  EXPECT_EQ(ext.message, "已打开扩展文件夹（请在浏览器扩展页里选择它）");
  EXPECT_EQ(bdx::openBrowserExtensions("chrome").folder, (fs::path(self()).parent_path() / "extension").string());

  std::string text = waitLines(5);
  // Folders go as file URIs, so the opener never reads one as anything else.
  const std::string wanted[] = {"[https://example.com/?a=1&b=2]\n", "[" + odd + "]\n",
                                "[file:///tmp/some%20folder]\n", "[" + bdx::fileURIFromPath(extFolder) + "]\n"};
  for (const auto& want : wanted)
    EXPECT_NE(text.find(want), std::string::npos) << want << " not in\n" << text;

  // Without xdg-open nothing can be opened, and the callers hear it.
  TempDir empty;
  ::setenv("PATH", empty.str().c_str(), 1);
  EXPECT_FALSE(bdx::shellOpen("https://example.com/"));
  EXPECT_FALSE(bdx::openLocalFile("/tmp/x"));
  EXPECT_EQ(bdx::openBrowserExtensions("edge").name, "Edge");
}
