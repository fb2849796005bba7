// A damaged state file costs only what is damaged, and what the file says is
// held to what the program would take from the user: the real program started
// on prepared files.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/task_records.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

int unreadableCopies(const bdxtest::Instance& app) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(app.appDir()))
    if (e.path().filename().string().rfind("valtrune-state.json.unreadable-", 0) == 0) ++n;
  return n;
}

TEST(StateFileDamage, OneDamagedRecordCostsOnlyThatRecord) {
  bdxtest::Instance app;
  const fs::path dl = app.downloads();
  json tasks = json::array();
  for (const char* id : {"aaaaaaaaaaa1", "aaaaaaaaaaa2", "aaaaaaaaaaa3", "aaaaaaaaaaa4"})
    tasks.push_back(bdxtest::httpTaskRecord(id, dl, std::string(id) + ".bin", "paused"));
  tasks[2]["total"] = "1024";  // one field of one record of the wrong type
  bdxtest::writeState(app, tasks);
  const std::string original = bdxtest::readFile(app.stateFile());
  app.start();

  json st = app.api().status();
  ASSERT_EQ(st["tasks"].size(), 3u) << st["tasks"].dump();
  EXPECT_EQ(st["tasks"][0]["id"], "aaaaaaaaaaa1");
  EXPECT_EQ(st["tasks"][1]["id"], "aaaaaaaaaaa2");
  EXPECT_EQ(st["tasks"][2]["id"], "aaaaaaaaaaa4");
  EXPECT_EQ(st["tasks"][2]["downloaded"], 100);
  // The whole file as it was is kept for the user, and the start says why.
  ASSERT_EQ(unreadableCopies(app), 1);
  for (const auto& e : fs::directory_iterator(app.appDir())) {
    if (e.path().filename().string().rfind("valtrune-state.json.unreadable-", 0) == 0) {
      EXPECT_EQ(bdxtest::readFile(e.path()), original);
    }
  }
  EXPECT_NE(bdxtest::readFile(app.logFile()).find("state file: 1 damaged records or values left out"),
            std::string::npos);
}

TEST(StateFileDamage, RecordsThatNameFilesOutsideTheirFolderAreRefused) {
  bdxtest::Instance app;
  const fs::path dl = app.downloads();
  fs::create_directories(dl / "sub");
  // Data the records would download, and files they would otherwise reach.
  bdxtest::writeFile(app.home() / "escaped-abs.bin", "the user's");
  json tasks = json::array({
      bdxtest::httpTaskRecord("keep00000001", dl / "sub", "kept.bin", "paused"),
      bdxtest::httpTaskRecord("rel000000001", dl / "sub", "../escaped-rel.bin", "paused"),
      bdxtest::httpTaskRecord("abs000000001", dl, (app.home() / "escaped-abs.bin").string(), "done"),
      bdxtest::httpTaskRecord("dir000000001", "relative/folder", "x.bin", "paused"),
      bdxtest::httpTaskRecord("nodir0000001", "", "placed.bin", "paused"),
  });
  bdxtest::writeState(app, tasks);
  app.start();
  json st = app.api().status();
  ASSERT_EQ(st["tasks"].size(), 2u) << st["tasks"].dump();
  EXPECT_EQ(st["tasks"][0]["id"], "keep00000001");
  // A record without a folder is placed in the download folder.
  EXPECT_EQ(st["tasks"][1]["path"], (dl / "placed.bin").string());
  // Removing everything with its files touches nothing outside.
  for (const auto& t : st["tasks"]) app.api().postJSON("/api/removefiles", {{"id", t["id"]}});
  EXPECT_EQ(bdxtest::readFile(app.home() / "escaped-abs.bin"), "the user's");
  EXPECT_EQ(unreadableCopies(app), 1);
}

TEST(StateFileDamage, SettingsAreHeldToWhatTheSettingsRouteTakes) {
  bdxtest::Instance app;
  bdxtest::writeState(app, json::array(),
                      {{"maxConcurrent", 1000000000000LL},
                       {"defaultConns", 64},
                       {"speedLimitKB", -5},
                       {"retryTimes", "many"},
                       {"downloadDir", (app.home() / ".config" / "autostart").string()}});
  app.start();
  json s = app.api().status()["settings"];
  EXPECT_EQ(s["maxConcurrent"], 3);
  EXPECT_EQ(s["defaultConns"], 16);
  EXPECT_EQ(s["speedLimitKB"], 0);
  EXPECT_EQ(s["retryTimes"], 3);
  EXPECT_EQ(s["downloadDir"], (app.home() / "Downloads").string());
  // The route refuses the same values and keeps what is stored.
  for (const json& body : {json{{"maxConcurrent", 1000000000000LL}}, json{{"maxConcurrent", 11}},
                           json{{"defaultConns", 33}}, json{{"speedLimitKB", -1}}})
    EXPECT_EQ(app.api().postJSON("/api/settings", body).status, 200) << body;
  s = app.api().status()["settings"];
  EXPECT_EQ(s["maxConcurrent"], 3);
  EXPECT_EQ(s["defaultConns"], 16);
  EXPECT_EQ(s["speedLimitKB"], 0);
}

}  // namespace
