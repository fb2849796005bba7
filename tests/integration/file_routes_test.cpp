// The task routes for files and links, and the piece map, through the real
// program.
#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/process.h"
#include "support/task_records.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Error replies are plain text ending in one newline, sent as UTF-8 with the nosniff header, so a
// test passes only when the body text, the status and both headers all match.
void expectError(const bdxtest::Reply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.nosniff, "nosniff");
}

// Success replies are JSON with a trailing newline; the status must be 200.
void expectBody(const bdxtest::Reply& r, const std::string& body) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, body + "\n");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
}

// Each test gets a freshly started program over four stored tasks: a finished file, a paused one
// with a partial file, a paused one with no name or size yet, and a BT task.
class FileRoutes : public ::testing::Test {
 protected:
  // Runs after the members are built, so the nginx link in urlA already exists when the records
  // are written.
  void SetUp() override {
    const fs::path dl = app.downloads();
    bdxtest::writeFile(dl / "done.bin", "finished");
    bdxtest::writeFile(dl / "half.bin.vtpart", "partial");
    bdxtest::writeState(app, json::array({bdxtest::httpTaskRecord("done00000001", dl, "done.bin", "done", urlA),
                                          bdxtest::httpTaskRecord("half00000001", dl, "half.bin", "paused", urlA),
                                          bdxtest::httpTaskRecord("new000000001", dl, "", "paused", urlA, 0),
                                          bdxtest::btTaskRecord("bt0000000001", dl, "Album")}));
    {
      // writeState has no way to mark a size as unknown, so the third record (new000000001) is
      // patched in the stored file before the program reads it.
      json st = json::parse(bdxtest::readFile(app.stateFile()));
      st["tasks"][2]["total"] = -1;  // size not learned yet
      st["tasks"][2]["segments"] = nullptr;
      bdxtest::writeFile(app.stateFile(), st.dump());
    }
    // Starting last means the program loads the patched file, not the one writeState wrote.
    app.start();
  }
  bdxtest::Nginx nginx;
  // Depends on nginx being declared above it, since members are built in declaration order; 1,024
  // bytes give the 1.00 KB and the quarter cells checked below.
  std::string urlA = nginx.serve("a.bin", std::string(1024, 'a'));
  bdxtest::Instance app;
};

TEST_F(FileRoutes, Rename) {
  auto& api = app.api();
  // Renaming a paused task moves its partial file too, keeping the .vtpart suffix.
  expectBody(api.post("/api/rename", R"({"id":"half00000001","name":"whole.bin"})"), R"({"ok":true})");
  EXPECT_TRUE(fs::exists(app.downloads() / "whole.bin.vtpart"));
  EXPECT_EQ(api.task("half00000001")["filename"], "whole.bin");

  // whole.bin was taken by the half task just above, so the finished task cannot use it.
  expectError(api.post("/api/rename", R"({"id":"done00000001","name":"whole.bin"})"), 400, "目标文件夹里已有同名文件");
  expectError(api.post("/api/rename", R"({"id":"done00000001","name":" / "})"), 400, "文件名不合法");
  expectError(api.post("/api/rename", R"({"id":"nosuchtask00","name":"x"})"), 400, "任务不存在");
  expectError(api.post("/api/rename", R"({"id":"bt0000000001","name":"x"})"), 400,
              "BT 任务的名字由种子决定，不能改名");
  expectError(api.post("/api/rename", R"({"id":"done00000001","name":7})"), 400, "bad json");
  expectError(api.post("/api/rename", ""), 400, "bad json");
  // None of the refused renames touched the finished file's contents.
  EXPECT_EQ(bdxtest::readFile(app.downloads() / "done.bin"), "finished");
}

TEST_F(FileRoutes, ChangeURLAndRecheck) {
  auto& api = app.api();
  // The size of the task stored as -1 is learned from the server: 1,024 bytes shown as 1.00 KB.
  expectBody(api.post("/api/recheck", R"({"id":"new000000001"})"),
             R"({"message":"链接正常，文件大小 1.00 KB。","ok":true})");
  expectBody(api.post("/api/recheck", R"({"id":"half00000001"})"),
             R"({"message":"链接正常，文件大小没有变化。","ok":true})");
  expectError(api.post("/api/recheck", R"({"id":"bt0000000001"})"), 400, "BT 任务没有可检查的链接");
  expectError(api.post("/api/recheck", R"({"id":"nosuchtask00"})"), 400, "任务不存在");
  expectError(api.post("/api/recheck", R"({"id":["x"]})"), 400, "bad json");

  expectError(api.post("/api/changeurl", R"({"id":"half00000001","url":"sftp://127.0.0.1/a.bin"})"), 400,
              "链接不合法，需要 http、https、ftp 或 ftps 地址");
  expectError(api.post("/api/changeurl", json{{"id", "bt0000000001"}, {"url", urlA}}.dump()), 400,
              "BT 任务不能更改链接");
  expectError(api.post("/api/changeurl", json{{"id", "nosuchtask00"}, {"url", urlA}}.dump()), 400, "任务不存在");
  expectError(api.post("/api/changeurl", R"({"id":"half00000001","url":null,"x":)"), 400, "bad json");
  // The route answers ok even though the new link returns 404; the probe failure lands on the task
  // instead, as the next lines check.
  expectBody(api.post("/api/changeurl", json{{"id", "half00000001"}, {"url", nginx.url("/gone.bin")}}.dump()),
             R"({"ok":true})");
  auto t = api.task("half00000001");
  EXPECT_EQ(t["err"], "新链接探测失败：文件不存在或已被删除（服务器返回 404 Not Found）");
  EXPECT_EQ(t["status"], "paused");
  EXPECT_EQ(t["downloaded"], 0);
  // Changing the link drops the old partial data: the counter goes to 0 and the .vtpart file is
  // deleted.
  EXPECT_FALSE(fs::exists(app.downloads() / "half.bin.vtpart"));
}

TEST_F(FileRoutes, MoveToWithoutAFolderChooserTakesATypedFolder) {
  auto& api = app.api();
  expectError(api.post("/api/moveto", "{"), 400, "bad json");
  expectError(api.post("/api/moveto", R"({"id":"nosuchtask00"})"), 404, "no such task");
  // With no folder in the body the program tries its folder chooser, which the test environment
  // lacks, hence 501; the file stays put.
  expectError(api.post("/api/moveto", R"({"id":"done00000001"})"), 501, "当前环境不支持选择文件夹");
  EXPECT_TRUE(fs::exists(app.downloads() / "done.bin"));

  // Where no chooser exists the page sends the folder the user typed; the
  // program takes only a whole path to a folder that exists.
  const fs::path target = app.home() / "moved here";
  fs::create_directories(target);
  // A relative path is refused even though it would resolve under home.
  expectError(api.postJSON("/api/moveto", {{"id", "done00000001"}, {"folder", "moved here"}}), 400,
              "请填写完整的文件夹路径（从根目录写起）");
  expectError(api.postJSON("/api/moveto", {{"id", "done00000001"}, {"folder", (app.home() / "nowhere").string()}}), 400,
              "目标文件夹不存在");
  expectError(api.postJSON("/api/moveto", {{"id", "done00000001"}, {"folder", 7}}), 400, "bad json");
  EXPECT_TRUE(fs::exists(app.downloads() / "done.bin"));
  // Spaces around the typed path are trimmed before it is used.
  auto r = api.postJSON("/api/moveto", {{"id", "done00000001"}, {"folder", " " + target.string() + " "}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"ok", true}, {"path", target.string()}}));
  EXPECT_TRUE(fs::exists(target / "done.bin"));
  EXPECT_FALSE(fs::exists(app.downloads() / "done.bin"));
  EXPECT_EQ(api.task("done00000001")["path"], (target / "done.bin").string());
}

TEST_F(FileRoutes, RemoveFilesAndClipSeedAlwaysAnswerOK) {
  auto& api = app.api();
  // Empty, broken, wrongly typed and unknown-id bodies all get the same ok reply and change
  // nothing, as the next line shows.
  for (const char* body : {"", "{", R"({"id":5})", R"({"id":"nosuchtask00"})"})
    expectBody(api.post("/api/removefiles", body), R"({"ok":true})");
  EXPECT_TRUE(fs::exists(app.downloads() / "done.bin"));
  expectBody(api.post("/api/removefiles", R"({"id":"done00000001"})"), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(app.downloads() / "done.bin"));
  EXPECT_TRUE(api.task("done00000001").is_null());

  for (const char* body : {"", "{", R"({"text":5})", R"({"text":"https://example.invalid/x"})"})
    expectBody(api.post("/api/clipsee", body), R"({"ok":true})");
}

TEST_F(FileRoutes, PiecesBounds) {
  auto& api = app.api();
  struct Case {
    std::string body;
    size_t cells;
  };
  // Zero, negative, missing and over-limit counts all fall back to 528 cells; 5000 is not clamped
  // to 4096, which is accepted as it stands, as is 1.
  const Case cases[] = {
      {R"({"id":"half00000001","n":0})", 528},    {R"({"id":"half00000001","n":-5})", 528},
      {R"({"id":"half00000001","n":5000})", 528}, {R"({"id":"half00000001","n":4096})", 4096},
      {R"({"id":"half00000001","n":1})", 1},      {R"({"id":"half00000001"})", 528},
  };
  for (const auto& c : cases) {
    auto r = api.post("/api/pieces", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    auto j = r.json();
    EXPECT_EQ(j["ok"], true);
    ASSERT_TRUE(j["cells"].is_array()) << c.body;
    EXPECT_EQ(j["cells"].size(), c.cells) << c.body;
    for (const auto& v : j["cells"]) {
      EXPECT_GE(v.get<double>(), 0.0);
      EXPECT_LE(v.get<double>(), 1.0);
    }
  }
  // 100 of 1,024 bytes done from the start: the first of 4 cells is partly full.
  auto four = api.post("/api/pieces", R"({"id":"half00000001","n":4})").json()["cells"];
  // 1,024 bytes over 4 cells make 256 bytes a cell; the stored task has 100 bytes done from offset
  // 0, so cell 0 is 100/256 ≈ 0.39 and cell 1 is empty.
  EXPECT_NEAR(four[0].get<double>(), 100.0 / 256.0, 1e-9);
  EXPECT_EQ(four[1], 0.0);

  // An unknown id is not an error here: the reply is ok with null cells.
  expectBody(api.post("/api/pieces", R"({"id":"nosuchtask00","n":4})"), R"({"cells":null,"ok":true})");
  expectBody(api.post("/api/pieces", R"({"id":"new000000001","n":3})"), R"({"cells":[0.0,0.0,0.0],"ok":true})");
  expectBody(api.post("/api/pieces", R"({"id":"done00000001","n":2})"), R"({"cells":[1.0,1.0],"ok":true})");
  // The count must be a JSON integer; a fraction or a numeric string is refused as bad json.
  expectError(api.post("/api/pieces", R"({"id":"half00000001","n":2.5})"), 400, "bad json");
  expectError(api.post("/api/pieces", R"({"id":"half00000001","n":"4"})"), 400, "bad json");
}

}  // namespace
