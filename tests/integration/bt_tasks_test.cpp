// Torrent tasks through the real program and a loopback swarm: intake by
// .torrent and magnet link, download to "done", duplicates, pause and resume,
// and the failures of a start.
#include <gtest/gtest.h>

#include "base/strutil.h"
#include "support/bt_swarm.h"
#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;

namespace {

Reply addTorrent(Instance& in, const std::string& bytes) {
  return in.api().postJSON("/api/addtorrent", {{"name", "x.torrent"}, {"data", bdx::base64Encode(bytes)}});
}

std::string text(const Reply& r) { return bdx::trim(r.body); }

// The task whose link names this info hash, or null.
nlohmann::json taskOf(Instance& in, const std::string& infoHash) {
  auto s = in.api().status();
  for (const auto& t : s["tasks"])
    if (t["url"].get<std::string>().find(infoHash) != std::string::npos) return t;
  return nullptr;
}

bool waitTaskStatus(Instance& in, const std::string& infoHash, const std::string& status,
                    std::chrono::milliseconds limit = 60s) {
  return pollUntil([&] {
    auto t = taskOf(in, infoHash);
    return t.is_object() && t["status"] == status;
  }, limit);
}

}  // namespace

TEST(BTTasks, TorrentFileAndMagnetLinkDownloadWithCorrectBytesAndDuplicatesAreRefused) {
  Tracker tr;
  TempDir src;
  // The engine would keep the colon; the program's file names never have one.
  auto multi = makeTorrent(src / "a", "Album & Notes: 1", {{"one.bin", 300000}, {"sub/two.bin", 123457}},
                           tr.announceURL());
  auto single = makeTorrent(src / "b", "single.iso", {{"", 500001}}, tr.announceURL(), 32768, 7);
  Peer seeder;
  seeder.seed(multi);
  seeder.seed(single);
  ASSERT_TRUE(tr.waitCount(multi.infoHash, seeder.port(), 1));
  ASSERT_TRUE(tr.waitCount(single.infoHash, seeder.port(), 1));

  Instance in;
  prepareBTInstance(in);
  in.start();
  auto r = addTorrent(in, multi.bytes);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), nlohmann::json({{"added", 1}}));
  auto a = in.api().postJSON("/api/add", {{"urls", single.magnet(tr.announceURL(), true)}}).json();
  EXPECT_EQ(a["added"], 1);
  EXPECT_EQ(a["error"], "");

  ASSERT_TRUE(waitTaskStatus(in, multi.infoHash, "done")) << taskOf(in, multi.infoHash).dump();
  ASSERT_TRUE(waitTaskStatus(in, single.infoHash, "done")) << taskOf(in, single.infoHash).dump();
  std::string why;
  EXPECT_TRUE(sameContent(multi, in.downloads(), why, "Album & Notes_ 1")) << why;
  EXPECT_TRUE(sameContent(single, in.downloads(), why)) << why;

  auto mt = taskOf(in, multi.infoHash);
  EXPECT_EQ(mt["url"], "magnet:?xt=urn:btih:" + multi.infoHash + "&dn=Album+%26+Notes_+1");
  EXPECT_EQ(mt["filename"], "Album & Notes_ 1");
  EXPECT_EQ(mt["kind"], "bt");
  EXPECT_EQ(mt["total"], multi.total);
  EXPECT_EQ(mt["downloaded"], multi.total);
  auto st = taskOf(in, single.infoHash);
  EXPECT_EQ(st["filename"], "single.iso");
  EXPECT_EQ(st["total"], single.total);
  const fs::path stored = in.appDir() / "torrents" / (multi.infoHash + ".torrent");
  EXPECT_EQ(readFile(stored), multi.bytes);

  // The same torrent with other outer bytes (another tracker) has the same info hash.
  auto again = makeTorrent(src / "a2", "Album & Notes: 1", {{"one.bin", 300000}, {"sub/two.bin", 123457}},
                           "http://127.0.0.1:9/announce");
  ASSERT_EQ(again.infoHash, multi.infoHash);
  ASSERT_NE(again.bytes, multi.bytes);
  r = addTorrent(in, again.bytes);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(r), "该种子任务已存在");
  EXPECT_EQ(readFile(stored), multi.bytes);
  a = in.api().postJSON("/api/add", {{"urls", multi.magnet("", false)}}).json();
  EXPECT_EQ(a["added"], 0);
  EXPECT_EQ(a["error"], "该种子任务已存在");
  r = addTorrent(in, single.bytes);  // first added by magnet link
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(r), "该种子任务已存在");
  EXPECT_FALSE(fs::exists(in.appDir() / "torrents" / (single.infoHash + ".torrent")));
  EXPECT_EQ(in.api().status()["tasks"].size(), 2u);
}

TEST(BTTasks, MagnetWithoutNameIsNamedFromItsHashUntilTheMetadataArrives) {
  Tracker tr;
  TempDir src;
  auto tor = makeTorrent(src.path(), "movie.mkv", {{"", 700000}}, tr.announceURL());
  Instance in;
  int port = prepareBTInstance(in);
  in.start();
  auto a = in.api().postJSON("/api/add", {{"urls", tor.magnet(tr.announceURL(), false)}}).json();
  ASSERT_EQ(a["added"], 1);
  // No seeder yet: the program has announced and knows no peer.
  ASSERT_TRUE(tr.waitCount(tor.infoHash, port, 1));
  auto t = taskOf(in, tor.infoHash);
  EXPECT_EQ(t["filename"], "磁力任务-" + tor.infoHash.substr(0, 8));
  EXPECT_EQ(t["total"], -1);
  EXPECT_EQ(t["status"], "downloading");

  // The seeder learns of the program from the tracker and connects to it.
  Peer seeder;
  seeder.seed(tor);
  ASSERT_TRUE(waitTaskStatus(in, tor.infoHash, "done")) << taskOf(in, tor.infoHash).dump();
  t = taskOf(in, tor.infoHash);
  EXPECT_EQ(t["filename"], "movie.mkv");
  EXPECT_EQ(t["total"], tor.total);
  std::string why;
  EXPECT_TRUE(sameContent(tor, in.downloads(), why)) << why;
}

TEST(BTTasks, PauseTakesTheTorrentOutAndResumeContinuesFromTheDataOnDisk) {
  Tracker tr;
  TempDir src;
  auto tor = makeTorrent(src.path(), "big.bin", {{"", 3 * 1024 * 1024}}, tr.announceURL());
  Instance in;
  // Slow enough to pause part-way; the limit holds for loopback peers too.
  prepareBTInstance(in, {{"speedLimitKB", 768}});
  std::string id;
  int64_t before = 0;
  {
    Peer seeder;
    seeder.seed(tor);
    ASSERT_TRUE(tr.waitCount(tor.infoHash, seeder.port(), 1));
    in.start();
    ASSERT_EQ(addTorrent(in, tor.bytes).status, 200);
    ASSERT_TRUE(pollUntil([&] {
      auto t = taskOf(in, tor.infoHash);
      if (!t.is_object()) return false;
      id = t["id"];
      return t["downloaded"].get<int64_t>() >= 512 * 1024;
    })) << taskOf(in, tor.infoHash).dump();
    in.api().postJSON("/api/pause", {{"id", id}});
    EXPECT_EQ(taskOf(in, tor.infoHash)["status"], "paused");
    // The program's torrent has left its client: the seeder loses its peer.
    ASSERT_TRUE(pollUntil([&] { return seeder.stats(tor).peers == 0; }, 20s));
    before = taskOf(in, tor.infoHash)["downloaded"];
    ASSERT_LT(before, tor.total);
  }
  // A fresh process knows nothing of the earlier progress, and no peer is
  // there: what the resumed task reports complete comes from the disk.
  in.stop();
  in.start();
  ASSERT_EQ(taskOf(in, tor.infoHash)["downloaded"], 0);
  in.api().postJSON("/api/resume", {{"id", id}});
  ASSERT_TRUE(pollUntil([&] { return taskOf(in, tor.infoHash)["downloaded"].get<int64_t>() >= before; }))
      << taskOf(in, tor.infoHash).dump();
  EXPECT_EQ(taskOf(in, tor.infoHash)["status"], "downloading");

  Peer seeder;
  seeder.seed(tor);
  ASSERT_TRUE(waitTaskStatus(in, tor.infoHash, "done", 120s)) << taskOf(in, tor.infoHash).dump();
  std::string why;
  EXPECT_TRUE(sameContent(tor, in.downloads(), why)) << why;
  EXPECT_LE(seeder.stats(tor).uploaded, tor.total - before);
}

TEST(BTTasks, AStartFailsWhenTheStoredTorrentFileIsMissingOrDamaged) {
  struct Case {
    const char* name;
    bool remove;
    std::string replaceWith;
    const char* message;
  };
  const Case cases[] = {
      {"missing", true, "", "种子文件丢失，无法继续"},
      {"damaged", false, "d4:infoi1ee", "种子文件损坏，无法继续"},
  };
  Tracker tr;
  TempDir src;
  Instance in;
  prepareBTInstance(in);
  in.start();
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tor = makeTorrent(src / c.name, c.name, {{"", 40000}}, tr.announceURL(), 16384, seed++);
    ASSERT_EQ(addTorrent(in, tor.bytes).status, 200);
    std::string id = taskOf(in, tor.infoHash)["id"];
    in.api().postJSON("/api/pause", {{"id", id}});
    const fs::path stored = in.appDir() / "torrents" / (tor.infoHash + ".torrent");
    if (c.remove) fs::remove(stored);
    else writeFile(stored, c.replaceWith);
    in.api().postJSON("/api/resume", {{"id", id}});
    ASSERT_TRUE(waitTaskStatus(in, tor.infoHash, "failed", 20s)) << taskOf(in, tor.infoHash).dump();
    EXPECT_EQ(taskOf(in, tor.infoHash)["err"], c.message);
  }
}

TEST(BTTasks, IntakeRefusesBadInputWithItsMessageAndNamesNamelessTorrents) {
  Instance in;
  prepareBTInstance(in);
  in.start();
  struct Case {
    const char* name;
    std::string data;  // sent as it stands in "data"
    const char* message;  // the whole text, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"not base64", "@@not base64@@", "种子文件数据无效"},
      {"empty", "  ", "种子文件数据无效"},
      {"over 16 MiB", bdx::base64Encode(std::string(16 * 1024 * 1024 + 1, 'x')), "种子文件过大"},
      // Exactly 16 MiB passes the size check and is judged as a torrent.
      {"16 MiB of junk", bdx::base64Encode(std::string(16 * 1024 * 1024, 'x')), "种子文件无效: "},
      {"no torrent", bdx::base64Encode("hello"), "种子文件无效: "},
      {"no info", bdx::base64Encode("d8:announce3:abce"), "种子文件无效: "},
      {"bad info", bdx::base64Encode("d4:infod4:name1:xee"), "种子文件无效: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = in.api().postJSON("/api/addtorrent", {{"data", c.data}});
    EXPECT_EQ(r.status, 400);
    std::string want = c.message;
    if (bdx::endsWith(want, ": ")) EXPECT_TRUE(bdx::startsWith(text(r), want)) << r.body;
    else EXPECT_EQ(text(r), want);
  }
  auto a = in.api().postJSON("/api/add", {{"urls", "magnet:?xt=urn:btih:nothex"}}).json();
  EXPECT_EQ(a["added"], 0);
  EXPECT_TRUE(bdx::startsWith(a["error"].get<std::string>(), "磁力链接无效: ")) << a.dump();
  EXPECT_EQ(in.api().status()["tasks"].size(), 0u);
  EXPECT_FALSE(fs::exists(in.appDir() / "torrents") && !fs::is_empty(in.appDir() / "torrents"));

  // A name that sanitises to nothing (the engine itself would call it "a").
  TempDir src;
  auto tor = makeTorrent(src.path(), "content", {{"", 20000}}, "", 16384, 3, "a/");
  ASSERT_EQ(addTorrent(in, tor.bytes).status, 200);
  auto t = taskOf(in, tor.infoHash);
  EXPECT_EQ(t["filename"], "种子任务-" + tor.infoHash.substr(0, 8));
  EXPECT_EQ(t["url"], "magnet:?xt=urn:btih:" + tor.infoHash + "&dn=%E7%A7%8D%E5%AD%90%E4%BB%BB%E5%8A%A1-" +
                          tor.infoHash.substr(0, 8));
}
