// The page's own bulk requests fit: a command on a selection of thousands of
// tasks, and the file choice of a torrent of tens of thousands of files (one
// digit a file: 100,000 files take 100 KB), through the real program.
#include <gtest/gtest.h>

#include "base/strutil.h"
#include "support/bt_swarm.h"
#include "support/process.h"
#include "support/task_records.h"

namespace {

using namespace std::chrono_literals;
using namespace bdxtest;
using nlohmann::json;

TEST(BulkRequests, ASelectionOfThousandsOfTasksIsOneRequest) {
  Instance app;
  const int n = 4500;  // 4,500 ids are about 72 KB of JSON, beyond a small command's 64 KiB
  json tasks = json::array();
  json ids = json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = bdx::strf("%012x", i + 1);
    tasks.push_back(httpTaskRecord(id, app.downloads(), "f" + std::to_string(i) + ".bin", "paused"));
    ids.push_back(id);
  }
  writeState(app, tasks);
  app.start();
  auto& api = app.api();
  const json half(ids.begin(), ids.begin() + n / 2);
  auto r = api.postJSON("/api/priority", {{"ids", ids}, {"priority", -1}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = api.postJSON("/api/remove", {{"ids", half}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json st = api.status();
  ASSERT_EQ(st["tasks"].size(), size_t(n - n / 2));
  for (const auto& t : st["tasks"]) EXPECT_EQ(t["priority"], -1);
  EXPECT_EQ(st["tasks"][0]["id"], ids[n / 2]);
  // Small commands stay small: a long list elsewhere is still refused.
  EXPECT_EQ(api.postJSON("/api/rename", {{"id", ids[n - 1]}, {"name", "x"}, {"pad", ids}}).status, 413);
}

TEST(BulkRequests, TheFilesOfAHugeTorrentCanBeChosen) {
  Tracker tr;
  TempDir src;
  const size_t files = 20000;  // more values than any other request may hold
  std::vector<TestFile> list;
  for (size_t i = 0; i < files; ++i) list.push_back({bdx::strf("d%02zu/f%05zu.txt", i / 1000, i), 1});
  auto tor = makeTorrent(src.path(), "many", list, tr.announceURL(), 64 * 1024);
  Instance in;
  prepareBTInstance(in, {{"btPickFiles", true}});
  in.start();
  auto r = in.api().postJSON("/api/addtorrent", {{"data", bdx::base64Encode(tor.bytes)}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = in.api().status()["tasks"][0]["id"];
  ASSERT_TRUE(pollUntil([&] { return in.api().task(id)["stage"] == "files"; }, 60s)) << in.api().task(id).dump();

  // One digit a file: every tenth file high, the rest skipped.
  std::string choice(files, '0');
  for (size_t i = 0; i < files; i += 10) choice[i] = '2';
  r = in.api().postJSON("/api/bt/setfiles", {{"id", id}, {"priorities", choice}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json got = in.api().postJSON("/api/bt/files", {{"id", id}}).json();
  ASSERT_EQ(got["files"].size(), files);
  size_t high = 0, skipped = 0;
  for (const auto& f : got["files"]) {
    if (f["priority"] == 2) ++high;
    if (f["priority"] == 0) ++skipped;
  }
  EXPECT_EQ(high, files / 10);
  EXPECT_EQ(skipped, files - files / 10);
  // A digit that is no priority, and the wrong number of them, are refused.
  EXPECT_EQ(in.api().postJSON("/api/bt/setfiles", {{"id", id}, {"priorities", std::string(files, '3')}}).status, 400);
  EXPECT_EQ(bdx::trim(in.api().postJSON("/api/bt/setfiles", {{"id", id}, {"priorities", "12"}}).body), "文件数量不符");
}

}  // namespace
