// Brindlex.exe itself under Wine: start-up with the browser fallback, the tray
// icon and its menu, the registry after make-default and autostart changes,
// the clipboard watcher, the folder dialog, the browser extension help, the
// scanner, hand-over to a running instance and the message boxes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/assoc_rules.h"
#include "support/win_support.h"

using namespace wt;
using json = nlohmann::json;

namespace {

json status(const App& app) {
  Reply r = app.get("/api/status");
  EXPECT_EQ(r.status, 200);
  return json::parse(r.body, nullptr, false);
}

size_t browserOpened(const std::string& url) {
  size_t n = 0;
  for (const auto& l : browserLog())
    if (l == url) ++n;
  return n;
}

// The tray's hidden message-only window in the program's process.
HWND trayWindow(DWORD pid) {
  HWND h = nullptr;
  while ((h = FindWindowExW(HWND_MESSAGE, h, L"BrindlexTrayHostWnd", nullptr))) {
    DWORD owner = 0;
    GetWindowThreadProcessId(h, &owner);
    if (owner == pid) return h;
  }
  return nullptr;
}

// Opens the tray menu with a right click on the icon and picks the item at
// `index` among the items (the separator does not count), by keyboard.
void chooseTrayItem(App& app, int index) {
  HWND tray = trayWindow(app.process().pid());
  ASSERT_TRUE(tray);
  PostMessageW(tray, WM_USER + 1, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    auto ws = windowsOf(app.process().pid(), L"#32768");
    for (HWND w : ws)
      if (IsWindowVisible(w)) menu = w;
    return menu != nullptr;
  }));
  for (int i = 0; i <= index; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(waitUntil([&] { return !IsWindow(menu) || !IsWindowVisible(menu); }));
}

const char* const kOurKeys[] = {"Software\\Classes\\magnet", "Software\\Classes\\brindlex",
                                "Software\\Classes\\.torrent", "Software\\Classes\\Brindlex.torrent",
                                "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.torrent"};

void forgetRegistration() {
  for (const char* k : kOurKeys) regDeleteTree(HKEY_CURRENT_USER, k);
  HKEY run;
  RegCreateKeyExW(HKEY_CURRENT_USER, W(bdx::kRunKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr);
  RegDeleteValueW(run, L"Brindlex");
  RegCloseKey(run);
}

struct Program : ::testing::Test {
  App app;
  void SetUp() override { forgetRegistration(); }
  void TearDown() override { forgetRegistration(); }
  void startReady(const std::vector<std::string>& args = {}) {
    app.start(args);
    ASSERT_TRUE(app.waitReady()) << app.log();
  }
};

}  // namespace

TEST_F(Program, StartsWithTrayAndBrowserFallbackAndQuitsFromTheMenu) {
  startReady();
  EXPECT_TRUE(app.waitLog("tray: host ready"));
  EXPECT_TRUE(app.waitLog("shell: WebView2 unavailable, falling back to browser UI"));
  // The page opened through the default browser.
  EXPECT_TRUE(waitUntil([&] { return browserOpened(app.url()) == 1; }));
  EXPECT_TRUE(trayWindow(app.process().pid()));

  // A left click and a double click each open the page again; a middle click does nothing.
  HWND tray = trayWindow(app.process().pid());
  PostMessageW(tray, WM_USER + 1, 1, WM_LBUTTONUP);
  EXPECT_TRUE(waitUntil([&] { return browserOpened(app.url()) == 2; }));
  PostMessageW(tray, WM_USER + 1, 1, WM_MBUTTONUP);
  PostMessageW(tray, WM_USER + 1, 1, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(waitUntil([&] { return browserOpened(app.url()) == 3; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(browserOpened(app.url()), 3u);

  // "显示主窗口" opens the page in the fallback, too.
  chooseTrayItem(app, 0);
  EXPECT_TRUE(waitUntil([&] { return browserOpened(app.url()) == 4; }));

  // "退出 Brindlex": the tray goes, the state is saved, the process ends with 0.
  chooseTrayItem(app, 4);
  auto code = app.process().wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(fs::exists(app.dir() / L"valtrune-state.json"));
}

// A start of another version asks the running one to quit: the window shell
// ends, the program stops its tasks, saves and leaves with status 0.
TEST_F(Program, QuitRouteEndsTheProgramAndSavesTheState) {
  startReady();
  ASSERT_EQ(app.post("/api/add", R"({"urls":"http://127.0.0.1:1/kept-on-quit.bin"})").status, 200);
  ASSERT_EQ(app.post("/api/quit", "{}").status, 200);
  auto code = app.process().wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_NE(readFile(app.dir() / L"valtrune-state.json").find("kept-on-quit.bin"), std::string::npos);
}

TEST_F(Program, TrayMenuStartsPausesAndSwitchesAutostart) {
  startReady();
  ASSERT_TRUE(app.waitLog("tray: host ready"));
  ASSERT_EQ(app.post("/api/add", R"({"urls":"http://127.0.0.1:1/a.bin"})").status, 200);
  json s = status(app);
  ASSERT_EQ(s["tasks"].size(), 1u);
  const std::string id = s["tasks"][0]["id"];

  chooseTrayItem(app, 2);  // 暂停全部
  EXPECT_TRUE(waitUntil([&] { return status(app)["tasks"][0]["status"] == "paused"; }));
  chooseTrayItem(app, 1);  // 开始全部
  EXPECT_TRUE(waitUntil([&] { return status(app)["tasks"][0]["status"] != "paused"; }));

  chooseTrayItem(app, 3);  // 开机自启动: on
  EXPECT_TRUE(waitUntil([&] { return regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex").has_value(); }));
  EXPECT_EQ(*regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex"), "\"" + S(app.exe()) + "\"");
  EXPECT_TRUE(status(app)["settings"]["autostart"].get<bool>());
  chooseTrayItem(app, 3);  // and off again
  EXPECT_TRUE(waitUntil([&] { return !regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex").has_value(); }));
  EXPECT_FALSE(status(app)["settings"]["autostart"].get<bool>());
}

TEST_F(Program, MakeDefaultWritesTheRegistryAndTheUsersChoiceWins) {
  startReady();
  json before = status(app)["defaultStatus"];
  EXPECT_FALSE(before["isDefault"].get<bool>());

  Reply r = app.post("/api/setdefault", "");
  ASSERT_EQ(r.status, 200);
  json ds = json::parse(r.body)["defaultStatus"];
  EXPECT_EQ(ds, json::parse(R"({"magnet":true,"torrent":true,"protocol":true,"isDefault":true})"));

  const std::string cmd = "\"" + S(app.exe()) + "\" \"%1\"";
  HKEY cu = HKEY_CURRENT_USER;
  EXPECT_EQ(regRead(cu, "Software\\Classes\\magnet", ""), "URL:Magnet Protocol");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\magnet", "URL Protocol"), "");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\magnet\\shell\\open\\command", ""), cmd);
  EXPECT_EQ(regRead(cu, "Software\\Classes\\brindlex", ""), "URL:Brindlex Protocol");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\brindlex", "URL Protocol"), "");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\brindlex\\shell\\open\\command", ""), cmd);
  EXPECT_EQ(regRead(cu, "Software\\Classes\\.torrent", ""), "Brindlex.torrent");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\.torrent", "Content Type"), "application/x-bittorrent");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\Brindlex.torrent", ""), "Torrent 文件");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\Brindlex.torrent\\DefaultIcon", ""), S(app.exe()) + ",0");
  EXPECT_EQ(regRead(cu, "Software\\Classes\\Brindlex.torrent\\shell\\open\\command", ""), cmd);

  // The user picks another program for .torrent files in the shell.
  regWrite(cu, bdx::kTorrentUserChoiceKey, "ProgId", "Other.Torrent.File");
  EXPECT_TRUE(waitUntil([&] { return status(app)["defaultStatus"]["torrent"] == false; }, 10s));
  json now = status(app)["defaultStatus"];
  EXPECT_TRUE(now["magnet"].get<bool>());
  EXPECT_TRUE(now["protocol"].get<bool>());
  EXPECT_FALSE(now["isDefault"].get<bool>());
  // Make-default does not override the user's choice.
  EXPECT_FALSE(json::parse(app.post("/api/setdefault", "").body)["defaultStatus"]["torrent"].get<bool>());
  // An empty choice does not block.
  regWrite(cu, bdx::kTorrentUserChoiceKey, "ProgId", "");
  EXPECT_TRUE(json::parse(app.post("/api/setdefault", "").body)["defaultStatus"]["isDefault"].get<bool>());

  // A command naming the program in other letters still counts; another program's does not.
  regWrite(cu, "Software\\Classes\\magnet\\shell\\open\\command", "", "\"C:\\Other\\tool.exe\" \"%1\"");
  EXPECT_TRUE(waitUntil([&] { return status(app)["defaultStatus"]["magnet"] == false; }, 10s));
}

TEST_F(Program, AutostartEntryFollowsTheSettings) {
  startReady();
  const std::string quoted = "\"" + S(app.exe()) + "\"";
  ASSERT_EQ(app.post("/api/settings", R"({"autostart":true})").status, 200);
  EXPECT_EQ(regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex"), quoted);
  EXPECT_TRUE(status(app)["settings"]["autostart"].get<bool>());

  ASSERT_EQ(app.post("/api/settings", R"({"silentStart":true})").status, 200);
  EXPECT_EQ(regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex"), quoted + " --tray");
  EXPECT_TRUE(status(app)["settings"]["autostart"].get<bool>());

  // An entry written by another copy reads as off, and switching off leaves it to that copy.
  const std::string elsewhere = "\"C:\\Elsewhere\\Brindlex.exe\"";
  regWrite(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex", elsewhere);
  EXPECT_FALSE(status(app)["settings"]["autostart"].get<bool>());
  ASSERT_EQ(app.post("/api/settings", R"({"autostart":false})").status, 200);
  EXPECT_EQ(regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex"), elsewhere);

  // Switching on makes the entry this copy's; off deletes it, and off again changes nothing.
  ASSERT_EQ(app.post("/api/settings", R"({"autostart":true})").status, 200);
  EXPECT_EQ(regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex"), quoted + " --tray");
  ASSERT_EQ(app.post("/api/settings", R"({"autostart":false})").status, 200);
  EXPECT_FALSE(regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex").has_value());
  ASSERT_EQ(app.post("/api/settings", R"({"autostart":false})").status, 200);
  EXPECT_FALSE(regRead(HKEY_CURRENT_USER, bdx::kRunKey, "Brindlex").has_value());
}

TEST_F(Program, ClipboardWatcherAddsOrAsks) {
  startReady();
  ASSERT_TRUE(app.waitLog("shell: WebView2 unavailable"));
  ASSERT_TRUE(waitUntil([&] { return browserOpened(app.url()) == 1; }));
  setClipboard("http://127.0.0.1:1/already-there.bin");
  ASSERT_EQ(app.post("/api/settings", R"({"clipMonitor":true,"clipMode":"auto"})").status, 200);
  auto hasTask = [&](const std::string& url) {
    const json s = status(app);  // the loop must not run over a temporary's member
    for (const auto& t : s["tasks"])
      if (t["url"] == url) return true;
    return false;
  };
  // The watcher's first read only remembers what it finds, and when that read
  // happens is the watcher's affair: copy new links until one is added.
  int copies = 0;
  std::string added;
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < copies; ++i) {
      std::string url = "http://127.0.0.1:1/copied-later-" + std::to_string(i) + ".bin";
      if (hasTask(url)) {
        added = url;
        return true;
      }
    }
    setClipboard("http://127.0.0.1:1/copied-later-" + std::to_string(copies++) + ".bin");
    std::this_thread::sleep_for(1s);
    return false;
  }, 30s)) << app.log();
  EXPECT_FALSE(hasTask("http://127.0.0.1:1/already-there.bin")) << "then added " << added;

  // The page's own copy is not offered back.
  ASSERT_EQ(app.post("/api/clipsee", R"({"text":"http://127.0.0.1:1/copied-by-page.bin"})").status, 200);
  setClipboard("http://127.0.0.1:1/copied-by-page.bin");
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(hasTask("http://127.0.0.1:1/copied-by-page.bin"));

  // Ask mode without a window: the page opens in the browser, nothing is added.
  ASSERT_EQ(app.post("/api/settings", R"({"clipMode":"ask"})").status, 200);
  setClipboard("http://127.0.0.1:1/ask-me.bin");
  EXPECT_TRUE(waitUntil([&] { return browserOpened(app.url()) == 2; }, 10s));
  EXPECT_FALSE(hasTask("http://127.0.0.1:1/ask-me.bin"));
}

// The first child window of class `cls` of a window, if any.
HWND childOfClass(HWND parent, const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    HWND found = nullptr;
  } search{cls};
  EnumChildWindows(
      parent,
      [](HWND c, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        wchar_t name[64];
        if (GetClassNameW(c, name, 64) && _wcsicmp(name, s->cls) == 0) {
          s->found = c;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST_F(Program, PickFolderThroughTheRealDialog) {
  startReady();
  // Waits for the dialog, then types `folder` (when given) into its name box
  // and presses the button, as a user would.
  auto answerDialog = [&](WPARAM button, const fs::path& folder) {
    HWND dlg = nullptr, edit = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      for (HWND w : windowsOf(app.process().pid(), L"#32770"))
        if (IsWindowVisible(w)) dlg = w;
      edit = dlg ? childOfClass(dlg, L"Edit") : nullptr;
      return edit != nullptr;
    }));
    if (!dlg) return;
    EXPECT_EQ(windowText(dlg), L"选择文件夹");
    if (!folder.empty() && edit) {
      DWORD_PTR ignored;
      SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str()), SMTO_ABORTIFHUNG, 5000,
                          &ignored);
    }
    PostMessageW(dlg, WM_COMMAND, button, 0);
  };
  const std::string initial = S(app.downloads());
  const fs::path picked = app.downloads() / L"选中的 文件夹";
  fs::create_directories(picked);

  Reply cancelled;
  std::thread req([&] { cancelled = app.post("/api/pickfolder", json{{"initial", initial}}.dump()); });
  answerDialog(IDCANCEL, picked);
  req.join();
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(json::parse(cancelled.body), json::parse(R"({"ok":false,"path":""})")) << cancelled.body;

  Reply chosen;
  std::thread req2([&] { chosen = app.post("/api/pickfolder", json{{"initial", initial}}.dump()); });
  answerDialog(IDOK, picked);
  req2.join();
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  json j = json::parse(chosen.body);
  EXPECT_TRUE(j["ok"].get<bool>()) << chosen.body;
  EXPECT_EQ(fs::path(W(j["path"].get<std::string>())), picked) << chosen.body;
}

TEST_F(Program, BrowserExtensionHelpWithAFakeBrowser) {
  const fs::path chrome = app.fakeProgramFiles() / L"Google" / L"Chrome" / L"Application" / L"chrome.exe";
  installRecorder(chrome);
  startReady();
  Reply r = app.post("/api/openbrowser", R"({"browser":"chrome"})");
  ASSERT_EQ(r.status, 200);
  json j = json::parse(r.body);
  EXPECT_EQ(j["browser"], "chrome");
  EXPECT_EQ(j["name"], "Chrome");
  EXPECT_TRUE(j["launched"].get<bool>());
  EXPECT_TRUE(j["copied"].get<bool>());
  EXPECT_EQ(j["folder"], S(app.dir() / L"extension"));
  EXPECT_EQ(j["message"], "已打开 Chrome 扩展页，文件夹路径已复制");
  ASSERT_TRUE(waitUntil([&] { return recordedStarts(chrome).size() == 1; }));
  EXPECT_EQ(recordedStarts(chrome)[0], std::vector<std::string>{"chrome://extensions"});
  EXPECT_EQ(clipboardText(), S(app.dir() / L"extension"));

  j = json::parse(app.post("/api/openbrowser", R"({"browser":"firefox"})").body);
  EXPECT_FALSE(j["launched"].get<bool>());
  EXPECT_EQ(j["folder"], S(app.dir() / L"extension-firefox"));
  EXPECT_EQ(j["message"], "未找到 Firefox，已打开扩展文件夹");

  fs::remove_all(app.dir() / L"extension");
  writeFile(app.dir() / L"extension", "a file, not a folder");
  j = json::parse(app.post("/api/openbrowser", R"({"browser":"edge"})").body);
  EXPECT_EQ(j["message"], "扩展文件夹不存在，安装包可能不完整，请重新解压完整安装包");
  EXPECT_FALSE(j["copied"].get<bool>());
  EXPECT_EQ(app.post("/api/openbrowser", R"({"browser":"opera"})").status, 400);
}

TEST_F(Program, ScannerFoundRunAndLogged) {
  const fs::path scanner = app.fakeProgramFiles() / L"Windows Defender" / L"MpCmdRun.exe";
  installRecorder(scanner, 2, "Threat Found: Test.Sample\n");
  startReady();
  ASSERT_EQ(app.post("/api/add", R"({"urls":"http://127.0.0.1:1/sample","filename":"sample.bin"})").status, 200);
  json t = status(app)["tasks"][0];
  const std::string id = t["id"];
  Reply r = app.post("/api/defender", json{{"id", id}}.dump());
  ASSERT_EQ(r.status, 200);
  const std::string path = S(app.downloads() / L"sample.bin");
  // The answer came after the scan: its line is already there.
  EXPECT_NE(app.log().find("defender: scan of " + path + " finished with exit status 2: Threat Found: Test.Sample"),
            std::string::npos)
      << app.log();
  auto starts = recordedStarts(scanner);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"-Scan", "-ScanType", "3", "-File", path}));

  installRecorder(scanner, 0);
  ASSERT_EQ(app.post("/api/defender", json{{"id", id}}.dump()).status, 200);
  EXPECT_NE(app.log().find("defender: scan of " + path + " completed clean"), std::string::npos);
  EXPECT_EQ(app.post("/api/defender", R"({"id":"000000000000"})").status, 404);
}

TEST_F(Program, ScannerInAPlatformFolderAndAfterADownload) {
  // No scanner under ProgramFiles; two platform folders, the higher name first.
  const fs::path platforms = app.fakeProgramData() / L"Microsoft" / L"Windows Defender" / L"Platform";
  installRecorder(platforms / L"4.18.2205.7-0" / L"MpCmdRun.exe");
  installRecorder(platforms / L"4.18.2301.6-0" / L"MpCmdRun.exe");
  // A small file to download from this test.
  httplib::Server origin;
  origin.Get("/done.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "application/octet-stream");
  });
  int originPort = origin.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { origin.listen_after_bind(); });
  startReady();
  ASSERT_EQ(app.post("/api/settings", R"({"scanDefender":true})").status, 200);
  ASSERT_EQ(app.post("/api/add", json{{"urls", "http://127.0.0.1:" + std::to_string(originPort) + "/done.bin"}}.dump())
                .status,
            200);
  const std::string path = S(app.downloads() / L"done.bin");
  EXPECT_TRUE(app.waitLog("defender: scan of " + path + " completed clean", 60s)) << app.log();
  EXPECT_EQ(recordedStarts(platforms / L"4.18.2301.6-0" / L"MpCmdRun.exe").size(), 1u);
  EXPECT_TRUE(recordedStarts(platforms / L"4.18.2205.7-0" / L"MpCmdRun.exe").empty());
  origin.stop();
  serve.join();

  // Without any scanner: one line saying so.
  fs::remove_all(app.fakeProgramData() / L"Microsoft");
  std::string id = status(app)["tasks"][0]["id"];
  ASSERT_EQ(app.post("/api/defender", json{{"id", id}}.dump()).status, 200);
  EXPECT_NE(app.log().find("defender: MpCmdRun.exe not found, skipping scan of " + path), std::string::npos);
}

TEST_F(Program, SecondStartHandsOverAndRaisesTheRunningOne) {
  // The second start hands over only after it has placed the listener's owner.
  if (!tcpOwnersReported()) GTEST_SKIP() << "this system's TCP table names no owning processes";
  startReady();
  ASSERT_TRUE(waitUntil([&] { return browserOpened(app.url()) == 1; }));
  Process second;
  second.start({S(app.exe()), "-port", std::to_string(app.port()),
                "brindlex://?url=http%3A%2F%2F127.0.0.1%3A1%2Fhanded-over.bin"});
  auto code = second.wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  json tasks = status(app)["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["url"], "http://127.0.0.1:1/handed-over.bin");
  // The show request reached the running instance: without a window it opens the page.
  EXPECT_TRUE(waitUntil([&] { return browserOpened(app.url()) >= 2; }));
  EXPECT_NE(app.log().find("another Brindlex already serves port " + std::to_string(app.port())),
            std::string::npos);
}

// One state folder serves one instance: a second start on another port stops
// with a message and status 1, and the running one's state stays as it was.
TEST_F(Program, ASecondInstanceOnTheSameStateFolderStops) {
  startReady();
  ASSERT_EQ(app.post("/api/add", R"({"urls":"http://127.0.0.1:1/kept.bin"})").status, 200);
  const std::string id = status(app)["tasks"][0]["id"];
  ASSERT_EQ(app.post("/api/pause", json{{"id", id}}.dump()).status, 200);
  std::this_thread::sleep_for(2500ms);  // the last autosave of the short run is behind us
  const std::string state = readFile(app.dir() / L"valtrune-state.json");
  ASSERT_NE(state.find("kept.bin"), std::string::npos);

  Process second;
  second.start({S(app.exe()), "-port", std::to_string(freePort())}, app.env());
  HWND box = nullptr;
  EXPECT_TRUE(waitUntil([&] {
    for (HWND w : windowsOf(second.pid(), L"#32770"))
      if (IsWindowVisible(w)) box = w;
    return box != nullptr;
  }));
  if (box) {
    bool found = false;
    for (const auto& t : childTexts(box))
      if (t.find(L"正被另一个 Brindlex 使用") != std::wstring::npos) found = true;
    EXPECT_TRUE(found);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  auto code = second.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);
  EXPECT_EQ(readFile(app.dir() / L"valtrune-state.json"), state);
  EXPECT_EQ(status(app)["tasks"].size(), 1u);
}

TEST_F(Program, VersionBoxAndFatalErrorBox) {
  auto answerBox = [](Process& p, const std::wstring& expectText) {
    HWND box = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      for (HWND w : windowsOf(p.pid(), L"#32770"))
        if (IsWindowVisible(w)) box = w;
      return box != nullptr;
    }));
    if (!box) return;
    EXPECT_EQ(windowText(box), L"Brindlex");
    bool found = false;
    for (const auto& t : childTexts(box))
      if (t.find(expectText) != std::wstring::npos) found = true;
    EXPECT_TRUE(found);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  };

  Process version;
  version.start({S(app.exe()), "-version"});
  answerBox(version, L"Brindlex v2.0.8");
  auto code = version.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_FALSE(fs::exists(app.logFile()));

  // The port is held by another program that does not answer as Brindlex.
  httplib::Server other;
  other.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"Other 1.0"})", "application/json");
  });
  int port = other.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { other.listen_after_bind(); });
  Process fatal;
  fatal.start({S(app.exe()), "-port", std::to_string(port)}, app.env());
  answerBox(fatal, W("无法监听 127.0.0.1:" + std::to_string(port) + "："));
  code = fatal.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);
  other.stop();
  serve.join();
}
