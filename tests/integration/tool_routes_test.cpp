// The tool routes through the real program, with desktop commands that only
// record what they were asked.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/task_records.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks the plain-text error shape shared by the failing routes in these tests: the given status,
// the message followed by exactly one newline, a UTF-8 text type and the nosniff header. The
// status check prints the body, so a wrong status shows the program's own message.
void expectError(const bdxtest::Reply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.nosniff, "nosniff");
}

// Counterpart of expectError for success: status 200 and the exact JSON text plus a trailing
// newline. Key order and spacing of the program's output therefore matter, not only the values.
void expectBody(const bdxtest::Reply& r, const std::string& body) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, body + "\n");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
}

// Linear search of the targets the recording desktop commands have written so far. It reflects
// only what is on record at the moment of the call, so callers that expect a detached opener poll
// it.
bool opened(const bdxtest::Instance& app, const std::string& target) {
  for (const auto& t : app.openedTargets())
    if (t == target) return true;
  return false;
}

// Six records, one per case the routes must tell apart: an empty file, a larger file, a file that
// is never created, a paused task with no folder or name, a name that is a directory, and a folder
// whose name holds a percent sign, a space and a newline.
json tasks(const bdxtest::Instance& app) {
  const fs::path dl = app.downloads();
  return json::array({bdxtest::httpTaskRecord("empty0000001", dl, "empty.bin", "done"),
                      bdxtest::httpTaskRecord("data00000001", dl, "data.bin", "done"),
                      bdxtest::httpTaskRecord("gone00000001", dl, "gone.bin", "done"),
                      bdxtest::httpTaskRecord("new000000001", "", "", "paused"),
                      bdxtest::httpTaskRecord("folder000001", dl, "adir", "done"),
                      bdxtest::httpTaskRecord("odd000000001", dl / "100% odd\nname", "x.bin", "done")});
}

// SetUp creates what the records point at before writing the state, and leaves gone.bin uncreated.
// Each test calls app.start() itself, so the state is already on disk when the program reads it.
class ToolRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    bdxtest::writeFile(app.downloads() / "empty.bin", "");
    bdxtest::writeFile(app.downloads() / "data.bin", data);
    fs::create_directories(app.downloads() / "adir");
    fs::create_directories(app.downloads() / "100% odd\nname");
    bdxtest::writeState(app, tasks(app));
  }
  // Members initialise in declaration order, so this exists before SetUp writes it. The size is 3
  // * 1024 * 1024 + 1 = 3145729 bytes, and the fixed seed 21 keeps the content the same on every
  // run.
  std::string data = bdxtest::randomData(3 * 1024 * 1024 + 1, 21);
  bdxtest::Instance app;
};

TEST_F(ToolRoutes, Hash) {
  app.start();
  auto& api = app.api();
  // The expected values are the well-known MD5 and SHA-256 of zero bytes, compared as exact text
  // together with ok and size.
  expectBody(api.post("/api/hash", R"({"id":"empty0000001"})"),
             R"({"md5":"d41d8cd98f00b204e9800998ecf8427e","ok":true,)"
             R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0})");
  auto r = api.post("/api/hash", R"({"id":"data00000001"})").json();
  EXPECT_EQ(r["sha256"], bdxtest::sha256Of(data));
  EXPECT_EQ(r["size"], data.size());
  // Only the MD5 length is checked: 16 bytes written as 32 hex digits.
  EXPECT_EQ(r["md5"].get<std::string>().size(), 32u);

  // A missing file, a task with no file yet and a directory all give the same 400 message. An
  // unknown id gives 404, while an id of the wrong JSON type is bad JSON, not an unknown task.
  expectError(api.post("/api/hash", R"({"id":"gone00000001"})"), 400, "文件不存在或无法打开");
  expectError(api.post("/api/hash", R"({"id":"new000000001"})"), 400, "文件不存在或无法打开");
  expectError(api.post("/api/hash", R"({"id":"folder000001"})"), 400, "文件不存在或无法打开");
  expectError(api.post("/api/hash", R"({"id":"nosuchtask00"})"), 404, "no such task");
  expectError(api.post("/api/hash", R"({"id":true})"), 400, "bad json");
}

TEST_F(ToolRoutes, OpenFileFolderLogSite) {
  app.start();
  auto& api = app.api();
  // The desktop commands only record, so ok:true means the opener was started. What it received is
  // checked at the end of the test.
  expectBody(api.post("/api/openfile", R"({"id":"data00000001"})"), R"({"ok":true})");
  expectError(api.post("/api/openfile", R"({"id":"new000000001"})"), 400, "task has no file yet");
  expectError(api.post("/api/openfile", R"({"id":"gone00000001"})"), 400, "文件不存在（可能被移动或删除）");
  expectError(api.post("/api/openfile", R"({"id":"nosuchtask00"})"), 404, "no such task");
  expectError(api.post("/api/openfile", "{"), 400, "bad json");

  // The folder of gone.bin exists even though the file does not, so opening the folder succeeds.
  expectBody(api.post("/api/openfolder", R"({"id":"gone00000001"})"), R"({"ok":true})");
  expectBody(api.post("/api/openfolder", R"({"id":"odd000000001"})"), R"({"ok":true})");
  expectError(api.post("/api/openfolder", R"({"id":"nosuchtask00"})"), 404, "no such task");
  expectError(api.post("/api/openfolder", "[]"), 400, "bad json");
  // A task without a folder opens the download folder.
  expectBody(api.post("/api/openfolder", R"({"id":"new000000001"})"), R"({"ok":true})");

  expectBody(api.post("/api/openlog"), R"({"ok":true})");
  expectBody(api.post("/api/opensite", "garbage"), R"({"ok":true})");

  // xdg-open runs detached; wait until it has written what it got.
  const std::string file = (app.downloads() / "data.bin").string();
  const std::string log = (app.appDir() / "brindlex-startup.log").string();
  // Polls at most 250 times 20 ms, about 5 seconds, and stops as soon as all four targets have
  // arrived. The checks below then report whichever one is still missing.
  for (int i = 0; i < 250 && !(opened(app, file) && opened(app, log) && opened(app, "https://brindlex.app/") &&
                              opened(app, "file://" + app.downloads().string()));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(opened(app, file));
  EXPECT_TRUE(opened(app, log));
  EXPECT_TRUE(opened(app, "https://brindlex.app/"));
  EXPECT_TRUE(opened(app, "file://" + app.downloads().string()));
  // Folders reach the opener as file URIs, every unusual byte escaped.
  EXPECT_TRUE(opened(app, "file://" + app.downloads().string() + "/100%25%20odd%0Aname"));
  // Although openfile of gone.bin was answered with an error, this also confirms that its path
  // never reached the opener.
  for (const auto& t : app.openedTargets()) EXPECT_NE(t, (app.downloads() / "gone.bin").string());
}

// Only a folder that exists, named by its whole path, is opened: any other
// text would reach the opener as a web address, a share or an option.
TEST(ToolRoutesOpenFolder, RefusesWhatIsNotAnExistingFolder) {
  // No fixture here, so the state holds only the six records written below.
  bdxtest::Instance app;
  bdxtest::writeFile(app.downloads() / "file.bin", "x");
  const std::vector<std::string> dirs = {"https://evil.example/x", "smb://host/share", "--help", "relative/dir",
                                         (app.downloads() / "missing").string(),
                                         (app.downloads() / "file.bin").string()};
  json records = json::array();
  // Ids are "bad00000000" plus the index, which gives 12 characters for indexes 0 to 5.
  for (size_t i = 0; i < dirs.size(); ++i)
    records.push_back(bdxtest::httpTaskRecord("bad00000000" + std::to_string(i), dirs[i], "f.bin", "done"));
  bdxtest::writeState(app, records);
  app.start();
  for (size_t i = 0; i < dirs.size(); ++i) {
    SCOPED_TRACE(dirs[i]);
    // A record with a relative folder is not even loaded.
    const bool absolute = fs::path(dirs[i]).is_absolute();
    expectError(app.api().post("/api/openfolder", R"({"id":"bad00000000)" + std::to_string(i) + R"("})"),
                absolute ? 400 : 404, absolute ? "文件夹不存在（可能被移动或删除）" : "no such task");
  }
  // A fixed wait stands in for polling, since no target at all is expected from these calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The page opened at start is the only target allowed. Empty recorded entries are skipped.
  const std::string page = "http://127.0.0.1:" + std::to_string(app.port()) + "/";  // opened at start
  for (const auto& t : app.openedTargets()) {
    if (!t.empty()) {
      EXPECT_EQ(t, page);
    }
  }
}

TEST_F(ToolRoutes, OpeningFailsWithoutTheDesktopOpener) {
  fs::create_directories(app.home() / "empty-bin");
  // PATH names only an empty folder, so no opener command can be found. Opening the file and the
  // log then fail with 500, and the log message names the log's path.
  app.env()["PATH"] = (app.home() / "empty-bin").string();
  app.start();
  auto& api = app.api();
  expectError(api.post("/api/openfile", R"({"id":"data00000001"})"), 500, "打开文件失败");
  expectError(api.post("/api/openlog"), 500,
              "日志文件打开失败：" + (app.appDir() / "brindlex-startup.log").string());
  expectBody(api.post("/api/opensite"), R"({"ok":true})");  // its result is not looked at
}

TEST_F(ToolRoutes, PickFolderDefenderBrowser) {
  app.start();
  auto& api = app.api();
  // The folder picker answers 200 with unavailable for any body: empty, malformed, well-formed, or
  // with a wrongly typed field.
  for (const char* body : {"", "{", R"({"initial":"/tmp"})", R"({"initial":3})"})
    expectBody(api.post("/api/pickfolder", body), R"({"ok":false,"unavailable":true})");

  expectBody(api.post("/api/defender", R"({"id":"data00000001"})"), R"({"ok":true})");
  expectError(api.post("/api/defender", R"({"id":"nosuchtask00"})"), 404, "no such task");
  expectError(api.post("/api/defender", R"({"id":1})"), 400, "bad json");

  const std::string ext = (app.appDir() / "extension").string();
  const std::string msg = "已打开扩展文件夹（请在浏览器扩展页里选择它）";
  // ordered_json keeps insertion order, so the expected text needs the keys exactly in this order.
  // launched and copied are both false in this environment.
  expectBody(api.post("/api/openbrowser", R"({"browser":"chrome"})"),
             nlohmann::ordered_json{{"browser", "chrome"}, {"name", "Chrome"}, {"launched", false},
                                    {"folder", ext}, {"copied", false}, {"message", msg}}
                 .dump());
  auto ff = api.post("/api/openbrowser", R"({"browser":"firefox"})").json();
  EXPECT_EQ(ff["name"], "Firefox");
  EXPECT_EQ(ff["folder"], (app.appDir() / "extension-firefox").string());
  EXPECT_EQ(api.post("/api/openbrowser", R"({"browser":"edge"})").json()["name"], "Edge");
  // Names match exactly and case-sensitively. A capitalised name, an unlisted browser, an empty
  // name, a missing key and a null body are all unknown, while a number is bad JSON.
  for (const char* body : {R"({"browser":"Chrome"})", R"({"browser":"safari"})", R"({"browser":""})", "{}", "null"})
    expectError(api.post("/api/openbrowser", body), 400, "unknown browser");
  expectError(api.post("/api/openbrowser", R"({"browser":1})"), 400, "bad json");
}

// The answer of /api/setdefault shows the new registration at once, without
// waiting out the cached status.
TEST_F(ToolRoutes, SetDefaultAnswersTheFreshStatus) {
  // An xdg-mime that keeps the defaults it is given.
  const fs::path db = app.home() / "mime-defaults";
  // The script goes into the bin folder beside appDir. Called as default, it appends
  // "type=handler" from its third and second arguments. Called as query, it prints the last
  // handler stored for the type, or nothing when the type is absent.
  bdxtest::writeFile(app.appDir().parent_path() / "bin" / "xdg-mime",
                     "#!/bin/sh\n"
                     "db='" + db.string() + "'\n"
                     "if [ \"$1\" = default ]; then echo \"$3=$2\" >> \"$db\"; exit 0; fi\n"
                     "if [ \"$1\" = query ]; then grep \"^$3=\" \"$db\" 2>/dev/null | tail -n 1 | cut -d= -f2; exit 0; fi\n"
                     "exit 1\n");
  app.start();
  auto& api = app.api();
  // Nothing is stored before the call, so the status starts out as not default.
  EXPECT_EQ(api.status()["defaultStatus"]["isDefault"], false);
  // The body is never parsed, so any text works. The answer already carries all three
  // registrations as true.
  expectBody(api.post("/api/setdefault", "not json at all"),
             R"({"defaultStatus":{"magnet":true,"torrent":true,"protocol":true,"isDefault":true},"ok":true})");
  EXPECT_EQ(api.status()["defaultStatus"]["isDefault"], true);
  EXPECT_TRUE(fs::exists(app.home() / ".local/share/applications/brindlex.desktop"));
}

TEST(Licenses, ServedFromBesideTheProgram) {
  bdxtest::Instance app;
  const std::string text = "notices \xe2\x80\x94 first line\nsecond\n";
  bdxtest::writeFile(app.appDir() / "THIRD-PARTY-NOTICES.txt", text);
  app.start();
  auto r = app.api().get("/api/licenses");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");

  // An empty file still serves 200 with an empty body. A POST with a malformed body is served as
  // well, so neither the method nor the body is checked.
  bdxtest::writeFile(app.appDir() / "THIRD-PARTY-NOTICES.txt", "");
  r = app.api().post("/api/licenses", "{");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  fs::remove(app.appDir() / "THIRD-PARTY-NOTICES.txt");
  expectError(app.api().get("/api/licenses"), 404, "许可文件未找到");
}

// With the program's folder read-only the state lives in the home folder, and
// the notices found there serve.
TEST(Licenses, FallsBackToTheStateFolder) {
  bdxtest::Instance app;
  const std::string dir = app.appDir().string();
  // The folder is bind-mounted onto itself and the mount is then remounted read-only, which
  // affects only this mount. Without mount privileges the test skips.
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  // The destructor detaches the mount on every exit path, including the skip after the remount and
  // any failed assertion.
  struct Unmount {
    std::string d;
    ~Unmount() { ::umount2(d.c_str(), MNT_DETACH); }
  } unmount{dir};
  if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot make the folder read-only: " << std::strerror(errno);

  const fs::path stateDir = app.home() / ".valtrune";
  bdxtest::writeFile(stateDir / "THIRD-PARTY-NOTICES.txt", "from the state folder\n");
  app.start();
  auto r = app.api().get("/api/licenses");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from the state folder\n");
  // Either file shows that the program wrote into the state folder rather than into appDir.
  EXPECT_TRUE(fs::exists(stateDir / "valtrune-state.json") || fs::exists(stateDir / "brindlex-startup.log"));
}

// The notices the build places beside the program name every library that the
// program links, each with its licence text.
TEST(Licenses, NoticesBesideTheBuiltProgramCoverItsLibraries) {
  const fs::path notices = fs::path(BRINDLEX_BINARY).parent_path() / "THIRD-PARTY-NOTICES.txt";
  ASSERT_TRUE(fs::exists(notices));
  const std::string text = bdxtest::readFile(notices);
  for (const char* name : {"libtorrent-rasterbar", "Boost", "libcurl", "OpenSSL", "cpp-httplib", "nlohmann/json"})
    EXPECT_NE(text.find(name), std::string::npos) << name;

  // Every shared library the program loads, by the Debian package that holds
  // it. Packages list a library under /lib or /usr/lib, whichever they ship.
  auto ldd = bdxtest::runToEnd({"ldd", BRINDLEX_BINARY});
  ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
  std::vector<std::string> libs;
  std::vector<std::string> query = {"dpkg", "-S"};
  std::istringstream lines(ldd.out);
  std::string line;
  while (std::getline(lines, line)) {
    // ldd lines look like "name => /path (address)". Lines without an absolute target are skipped,
    // and arrow + 3 steps past "=> ".
    auto arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    std::string lib = line.substr(arrow + 3);
    // Cutting at the first space drops the load address that follows the path.
    lib = lib.substr(0, lib.find(' '));
    libs.push_back(fs::path(lib).filename().string());
    const std::string usr = "/usr";
    // Both spellings are queried for each library. For example, /lib/x/libz.so.1 adds itself and
    // /usr/lib/x/libz.so.1, while a /usr path adds its form without /usr and itself.
    query.push_back(lib.rfind(usr, 0) == 0 ? lib.substr(usr.size()) : lib);
    query.push_back(lib.rfind(usr, 0) == 0 ? lib : usr + lib);
  }
  // More than five libraries guards against ldd output that parsed to almost nothing.
  ASSERT_GT(libs.size(), 5u) << ldd.out;
  std::map<std::string, std::string> owner;  // library file name -> package
  // One dpkg -S call covers every path, and only its output is read. A spelling no package lists
  // adds no line, while the other spelling still finds the owner.
  std::istringstream found(bdxtest::runToEnd(query).out);
  while (std::getline(found, line)) {
    // "package:arch: /path" or "package: /path"
    auto sep = line.find(": /");
    if (sep == std::string::npos) continue;
    // sep + 2 skips ": " and keeps the path. The package is the text before the first colon, which
    // drops ":arch". Keying by file name merges both spellings of the same library.
    owner[fs::path(line.substr(sep + 2)).filename().string()] = line.substr(0, line.find(':'));
  }
  for (const auto& lib : libs) {
    ASSERT_TRUE(owner.count(lib)) << "no package holds " << lib;
    const std::string& pkg = owner[lib];
    // The C library is the system's own; sanitizer runtimes belong to test builds only.
    if (pkg == "libc6" || pkg.rfind("libasan", 0) == 0 || pkg.rfind("libubsan", 0) == 0 ||
        pkg.rfind("libtsan", 0) == 0)
      continue;
    // Each package must appear as the exact line "from the Debian package <pkg>", not merely as a
    // substring.
    EXPECT_NE(text.find("from the Debian package " + pkg + "\n"), std::string::npos)
        << lib << ": package " << pkg << " is missing from THIRD-PARTY-NOTICES.txt";
  }
}

}  // namespace
