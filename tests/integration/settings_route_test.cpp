// /api/settings through the real program: which values are taken, refused or
// clamped, and the autostart entry it keeps.
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json settingsNow(bdxtest::Instance& app) { return app.api().status()["settings"]; }

// One request and what it must change; every other setting must stay as it was.
struct Case {
  std::string body;
  int status;
  json changes;  // key -> stored value
  std::string error = "bad json";  // the message of a refusal
};

void runCases(bdxtest::Instance& app, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size() > 200 ? c.body.substr(0, 60) + "..." : c.body);
    json want = settingsNow(app);
    for (const auto& [k, v] : c.changes.items()) want[k] = v;
    auto r = app.api().post("/api/settings", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 200 ? "{\"ok\":true}\n" : c.error + "\n");
    EXPECT_EQ(settingsNow(app), want);
  }
}

TEST(SettingsRoute, AcceptedRefusedAndClampedValues) {
  bdxtest::Instance app;
  app.start();
  const std::string sub = (app.downloads() / "with space ").string();
  const std::string pad(1048576 - 40, ' ');
  runCases(app, {
      {R"({"defaultPriority":0})", 200, {{"defaultPriority", 0}}},
      {R"({"noDefaultHint":true})", 200, {{"noDefaultHint", true}}},
      {R"({"maxConcurrent":0})", 200, json::object()},
      {R"({"maxConcurrent":11})", 200, json::object()},
      {R"({"maxConcurrent":10})", 200, {{"maxConcurrent", 10}}},
      {R"({"maxConcurrent":2.5,"defaultConns":4})", 400, json::object()},  // nothing of a bad body is taken
      {R"({"MaxConcurrent":5})", 200, json::object()},
      {R"({"defaultConns":0})", 200, json::object()},
      {R"({"defaultConns":33})", 200, json::object()},
      {R"({"defaultConns":32})", 200, {{"defaultConns", 32}}},
      {R"({"downloadDir":"   "})", 200, json::object()},
      {json{{"downloadDir", sub}}.dump(), 200, {{"downloadDir", sub}}},  // stored with its spaces
      {R"({"speedLimitKB":100})", 200, {{"speedLimitKB", 100}}},
      {R"({"speedLimitKB":-1})", 200, json::object()},
      {R"({"speedLimitKB":0})", 200, {{"speedLimitKB", 0}}},
      {R"({"retryIntervalSec":60})", 200, {{"retryIntervalSec", 60}}},
      {R"({"retryIntervalSec":0})", 200, {{"retryIntervalSec", 5}}},
      {R"({"retryIntervalSec":99999})", 200, {{"retryIntervalSec", 3600}}},
      {R"({"retryTimes":50})", 200, {{"retryTimes", 10}}},
      {R"({"retryTimes":-3})", 200, {{"retryTimes", 0}}},
      {R"({"clipMode":"auto"})", 200, {{"clipMode", "auto"}}},
      {R"({"clipMode":"sometimes"})", 200, {{"clipMode", "ask"}}},
      {R"({"defaultPriority":5})", 200, {{"defaultPriority", 1}}},
      {R"({"seedRatio":1})", 200, {{"seedRatio", 1.0}}},
      {R"({"seedRatio":-1})", 200, {{"seedRatio", 2.0}}},
      {R"({"seedRatio":"1"})", 400, json::object()},
      {R"({"btPort":6881,"btCrypto":"force","btDHT":false})", 200, {{"btPort", 6881}, {"btCrypto", "force"}}},
      {R"({"btPort":70000})", 200, {{"btPort", 0}}},
      {R"({"proxyMode":"manual","proxyType":"socks5","proxyAddr":"127.0.0.1","proxyPort":1080})", 200,
       {{"proxyMode", "manual"}, {"proxyType", "socks5"}, {"proxyAddr", "127.0.0.1"}, {"proxyPort", 1080}}},
      {R"({"proxyMode":"none","userAgent":"Test/1"})", 200, {{"proxyMode", "none"}, {"userAgent", "Test/1"}}},
      {R"({"seedMode":"ratio","btUploadLimitKB":-5,"closeToTray":false})", 200,
       {{"seedMode", "ratio"}, {"btUploadLimitKB", 0}, {"closeToTray", false}}},
      {R"({"notARealKey":1})", 200, json::object()},
      {"{}", 200, json::object()},
      {"", 400, json::object()},
      {"null", 400, json::object()},
      {"[]", 400, json::object()},
      {R"("maxConcurrent")", 400, json::object()},
      {R"({"maxConcurrent":4)", 400, json::object()},
      {R"({"maxConcurrent":4} {"maxConcurrent":5})", 400, json::object()},
      {R"({"maxConcurrent":"4"})", 400, json::object()},
      {R"({"maxConcurrent":4e0})", 400, json::object()},
      {R"({"ghAccel":1})", 400, json::object()},
      // Up to 1 MiB is taken; a longer body is refused before it is read
      // (api_input_limits_test, with a client that reads the early answer).
      {R"({"maxConcurrent":4,"pad":")" + pad + R"("})", 200, {{"maxConcurrent", 4}}},
      // Nesting beyond 64 levels is not parsed.
      {R"({"maxConcurrent":5,"pad":)" + std::string(63, '[') + std::string(63, ']') + "}", 200,
       {{"maxConcurrent", 5}}},
      {R"({"maxConcurrent":6,"pad":)" + std::string(64, '[') + std::string(64, ']') + "}", 400, json::object()},
      // Values that would reach a request line, or a folder that depends on
      // where the program started: refused whole, with the reason.
      {R"({"userAgent":"Mozilla\r\nX-Injected: yes\r\nCookie: session=stolen","maxConcurrent":6})", 400,
       json::object(), "User-Agent 里不能有换行等控制字符"},
      {R"({"userAgent":"A\u0000B"})", 400, json::object(), "User-Agent 里不能有换行等控制字符"},
      {R"({"proxyAddr":"127.0.0.1\nX: y","proxyMode":"manual"})", 400, json::object(),
       "代理地址里不能有换行等控制字符"},
      {R"({"proxyAddr":"proxy\u007f"})", 400, json::object(), "代理地址里不能有换行等控制字符"},
      {R"({"downloadDir":"relative/dir","maxConcurrent":6})", 400, json::object(),
       "请填写完整的文件夹路径（从根目录写起）"},
      {R"({"downloadDir":" /leading-blank"})", 400, json::object(), "请填写完整的文件夹路径（从根目录写起）"},
  });
  EXPECT_TRUE(fs::is_directory(sub));
  // Saved at once.
  json st = json::parse(bdxtest::readFile(app.stateFile()));
  EXPECT_EQ(st["settings"]["maxConcurrent"], 5);
  EXPECT_EQ(st["settings"]["downloadDir"], sub);
}

// A folder for downloads, the settings' own or one for a single add, is made
// when missing and must take files; one that cannot is refused with the
// reason, and nothing is stored or added.
TEST(SettingsRoute, FoldersAreMadeOrRefused) {
  bdxtest::Instance app;
  app.start();
  const fs::path file = app.downloads() / "a-file";
  bdxtest::writeFile(file, "x");
  const std::string underFile = (file / "sub").string();
  const std::string made = (app.downloads() / "new" / "deeper").string();
  runCases(app, {
      {json{{"downloadDir", underFile}}.dump(), 400, json::object(),
       "下载目录不能用：无法创建文件夹 " + underFile + "：Not a directory"},
      {json{{"downloadDir", file.string()}}.dump(), 400, json::object(),
       "下载目录不能用：" + file.string() + " 不是文件夹"},
      {json{{"downloadDir", made}}.dump(), 200, {{"downloadDir", made}}},
  });
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(fs::is_empty(made));  // the check leaves nothing behind

  const std::string own = (app.downloads() / "just this one").string();
  auto added = app.api().post("/api/add", json{{"urls", "http://127.0.0.1:9/a.bin"}, {"dir", own}}.dump());
  EXPECT_EQ(added.status, 200);
  auto tasks = app.api().status()["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "a.bin");
  EXPECT_TRUE(fs::is_directory(own));
  json st = json::parse(bdxtest::readFile(app.stateFile()));
  EXPECT_EQ(st["tasks"][0]["dir"], own);
  EXPECT_EQ(settingsNow(app)["downloadDir"], made);  // the setting stays

  auto refused = app.api().post("/api/add", json{{"urls", "http://127.0.0.1:9/b.bin"}, {"dir", underFile}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "保存位置不能用：无法创建文件夹 " + underFile + "：Not a directory\n");
  auto relative = app.api().post("/api/add", json{{"urls", "http://127.0.0.1:9/b.bin"}, {"dir", "rel"}}.dump());
  EXPECT_EQ(relative.body, "保存位置不能用：请填写完整的文件夹路径（从根目录写起）\n");
  EXPECT_EQ(app.api().status()["tasks"].size(), 1u);
}

TEST(SettingsRoute, AutostartEntryFollowsTheSettings) {
  bdxtest::Instance app;
  app.start();
  const fs::path entry = app.home() / ".config/autostart/brindlex.desktop";
  auto post = [&](const std::string& body) { EXPECT_EQ(app.api().post("/api/settings", body).status, 200) << body; };
  auto execLine = [&] {
    std::string text = bdxtest::readFile(entry);
    auto at = text.find("Exec=");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  const std::string plain = "Exec=\"" + app.binary().string() + "\"";

  // With autostart off, silent start only changes the flag.
  post(R"({"silentStart":true})");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(settingsNow(app)["silentStart"], true);
  post(R"({"silentStart":false})");

  post(R"({"autostart":true})");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(execLine(), plain);
  EXPECT_EQ(settingsNow(app)["autostart"], true);

  post(R"({"silentStart":true})");
  EXPECT_EQ(execLine(), plain + " --tray");
  post(R"({"defaultPriority":0})");  // unrelated keys leave the entry alone
  EXPECT_EQ(execLine(), plain + " --tray");
  post(R"({"silentStart":false})");
  EXPECT_EQ(execLine(), plain);

  // The status shows the system's state, whatever the stored flag says.
  fs::remove(entry);
  EXPECT_EQ(settingsNow(app)["autostart"], false);
  post(R"({"autostart":true,"silentStart":true})");
  EXPECT_EQ(execLine(), plain + " --tray");

  post(R"({"autostart":false})");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(settingsNow(app)["autostart"], false);
  post(R"({"autostart":false})");  // nothing to remove: no error
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
