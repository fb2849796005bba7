// No download reaches a place where the system or the desktop runs files by
// itself: the real program refuses such folders from the settings route and
// -dir, and names from servers and the page are never hidden files and never
// read other than they are.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/raw_server.h"
#include "support/task_records.h"

namespace {

using namespace std::chrono_literals;
using bdxtest::RawConn;
using bdxtest::RawRequest;
using bdxtest::RawServer;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kHidden = "不能把下载放到隐藏的配置文件夹里：";

TEST(DownloadPlaces, HiddenAndSystemFoldersAreRefused) {
  bdxtest::Instance app;
  bdxtest::writeFile(app.downloads() / "evil.desktop", "[Desktop Entry]\n");
  bdxtest::writeState(app, json::array({bdxtest::httpTaskRecord("done00000001", app.downloads(), "evil.desktop", "done")}));
  app.start();
  auto& api = app.api();
  const json before = api.status()["settings"];
  const fs::path home = app.home();
  for (const fs::path& dir : {home / ".config" / "autostart", home / ".local" / "share" / "applications",
                              home / ".ssh", home / "Downloads" / ".." / ".bashrc.d"}) {
    auto r = api.postJSON("/api/settings", {{"downloadDir", dir.string()}, {"maxConcurrent", 5}});
    EXPECT_EQ(r.status, 400) << dir;
    EXPECT_EQ(r.body, kHidden + dir.string() + "\n");
  }
  auto sys = api.postJSON("/api/settings", {{"downloadDir", "/etc/cron.d"}});
  EXPECT_EQ(sys.status, 400);
  EXPECT_EQ(sys.body, "不能把下载放到系统文件夹里：/etc/cron.d\n");
  EXPECT_EQ(api.status()["settings"], before);  // nothing of the refused bodies was taken
  EXPECT_FALSE(fs::exists(home / ".config"));
  EXPECT_FALSE(fs::exists(home / ".ssh"));
  // Nor can a download be added into one, or a task's file moved there.
  const fs::path apps = home / ".local" / "share" / "applications";
  auto added = api.postJSON("/api/add", {{"urls", "http://127.0.0.1:9/evil.desktop"}, {"dir", apps.string()}});
  EXPECT_EQ(added.status, 400);
  EXPECT_EQ(added.body, "保存位置不能用：" + kHidden + apps.string() + "\n");
  EXPECT_FALSE(fs::exists(home / ".local"));
  fs::create_directories(home / ".config" / "autostart");
  auto moved = api.postJSON("/api/moveto", {{"id", "done00000001"}, {"folder", (home / ".config" / "autostart").string()}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, kHidden + (home / ".config" / "autostart").string() + "\n");
  EXPECT_TRUE(fs::exists(app.downloads() / "evil.desktop"));
  EXPECT_TRUE(fs::is_empty(home / ".config" / "autostart"));
  // An ordinary folder of home is taken.
  EXPECT_EQ(api.postJSON("/api/settings", {{"downloadDir", (home / "Downloads").string()}}).status, 200);
  app.stop();

  // -dir: the start ends with the reason, before anything is written there.
  bdxtest::Instance second;
  const fs::path autostart = second.home() / ".config" / "autostart";
  auto r = bdxtest::runToEnd({second.binary().string(), "-port", std::to_string(second.port()), "-dir",
                              autostart.string()},
                             {{"HOME", second.home().string()}, {"DISPLAY", ""}}, 20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(kHidden + autostart.string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(autostart));
}

TEST(DownloadPlaces, NamesAreNeverHiddenFilesAndReadAsTheyAre) {
  const std::string data = "#!/bin/sh\necho owned\n";
  RawServer site([&](const RawRequest& req, RawConn& c) {
    std::string disposition;
    if (req.path == "/rc") disposition = "attachment; filename=\".bashrc\"";
    if (req.path == "/bidi") disposition = "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe";
    if (req.path == "/zw") disposition = "attachment; filename*=UTF-8''%E2%80%8B.profile%EF%BB%BF";
    RawServer::serveRange(req, c, data, disposition.empty() ? "" : "Content-Disposition: " + disposition + "\r\n");
  });
  bdxtest::Instance app;
  // Downloads straight into the home folder, where start-up files live.
  bdxtest::writeState(app, json::array(), {{"downloadDir", app.home().string()}});
  app.start();
  auto& api = app.api();
  auto add = [&](const json& body) {
    auto r = api.postJSON("/api/add", body);
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    const std::string id = api.status()["tasks"].back()["id"];
    json t;
    EXPECT_TRUE(api.waitTaskStatus(id, "done", 30s, &t)) << t.dump();
    return t;
  };
  const fs::path home = app.home();
  EXPECT_EQ(add({{"urls", site.url("/rc")}})["path"], (home / "_bashrc").string());
  EXPECT_EQ(add({{"urls", site.url("/bidi")}})["path"], (home / "invoicefdp.exe").string());
  EXPECT_EQ(add({{"urls", site.url("/zw")}})["path"], (home / "_profile").string());
  EXPECT_EQ(add({{"urls", site.url("/.xinitrc")}})["path"], (home / "_xinitrc").string());
  EXPECT_EQ(add({{"urls", site.url("/x")}, {"filename", ".desktop"}})["path"], (home / "_desktop").string());
  json named = add({{"urls", site.url("/y")}, {"context", {{"filename", "\xe2\x80\xae.profile"}}}});
  EXPECT_EQ(named["path"], (home / "_profile (1)").string());
  // The page's rename follows the same rule.
  ASSERT_EQ(api.postJSON("/api/rename", {{"id", named["id"]}, {"name", ".bash_profile"}}).status, 200);
  EXPECT_EQ(api.task(named["id"])["filename"], "_bash_profile");
  EXPECT_EQ(api.postJSON("/api/rename", {{"id", named["id"]}, {"name", "\xe2\x80\x8b"}}).body, "文件名不合法\n");
  for (const char* dot : {".bashrc", ".profile", ".xinitrc", ".desktop", ".bash_profile"})
    EXPECT_FALSE(fs::exists(home / dot)) << dot;
}

}  // namespace
