// Seeding through the real program: the share-ratio stop and its log line,
// and finished torrents seeding again after a restart (stopped ones not).
#include <gtest/gtest.h>

#include "base/strutil.h"
#include "support/bt_swarm.h"
#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;

namespace {

nlohmann::json taskOf(Instance& in, const std::string& infoHash) {
  auto s = in.api().status();
  for (const auto& t : s["tasks"])
    if (t["url"].get<std::string>().find(infoHash) != std::string::npos) return t;
  return nullptr;
}

bool waitTask(Instance& in, const std::string& infoHash, const std::function<bool(const nlohmann::json&)>& cond,
              std::chrono::milliseconds limit = 60s) {
  return pollUntil([&] {
    auto t = taskOf(in, infoHash);
    return t.is_object() && cond(t);
  }, limit);
}

}  // namespace

TEST(BTSeeding, RatioStopsSeedingForGoodAndFinishedTorrentsSeedAgainAfterARestart) {
  Tracker tr;
  TempDir src;
  auto a = makeTorrent(src / "a", "a.bin", {{"", 600000}}, tr.announceURL(), 32768, 11);
  auto b = makeTorrent(src / "b", "b-folder", {{"x.bin", 900000}, {"y/z.bin", 90001}}, tr.announceURL(), 32768, 12);
  Instance in;
  // The upload limit spreads each upload over seconds, during which the
  // engine's upload count keeps up; its count of a short burst lags.
  const int port =
      prepareBTInstance(in, {{"seedMode", "ratio"}, {"seedRatio", 0.25}, {"btUploadLimitKB", 256}});
  {
    Peer seeder;
    seeder.seed(a);
    seeder.seed(b);
    ASSERT_TRUE(tr.waitCount(a.infoHash, seeder.port(), 1));
    ASSERT_TRUE(tr.waitCount(b.infoHash, seeder.port(), 1));
    in.start();
    for (const auto* t : {&a, &b}) {
      auto r = in.api().postJSON("/api/addtorrent", {{"data", bdx::base64Encode(t->bytes)}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
    auto done = [](const nlohmann::json& t) { return t["status"] == "done"; };
    ASSERT_TRUE(waitTask(in, a.infoHash, done)) << taskOf(in, a.infoHash).dump();
    ASSERT_TRUE(waitTask(in, b.infoHash, done)) << taskOf(in, b.infoHash).dump();
  }
  // From here on the program is the only source.
  TempDir got1;
  {
    Peer leech;
    leech.leech(a, got1.path());
    ASSERT_TRUE(waitTask(in, a.infoHash, [](const nlohmann::json& t) { return t["seedStopped"] == true; }))
        << taskOf(in, a.infoHash).dump();
  }
  auto ta = taskOf(in, a.infoHash);
  const int64_t uploadedA = ta["uploaded"];
  EXPECT_GE(uploadedA, a.total / 4);
  EXPECT_EQ(ta["status"], "done");
  EXPECT_EQ(taskOf(in, b.infoHash)["seedStopped"], false);
  const std::string line = "bt task " + ta["id"].get<std::string>() + " reached seed ratio 0.25 (uploaded ";
  const std::string log = readFile(in.logFile());
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(line + std::to_string(uploadedA) + " / total " + std::to_string(a.total) + "), stopping seed"),
            std::string::npos)
      << log;

  // Every time a torrent enters a client it announces "started".
  const size_t announcesA = tr.count(a.infoHash, port, "started");
  const size_t announcesB = tr.count(b.infoHash, port, "started");
  in.stop();
  in.start();
  // B is put back into the client and announces itself again; A stays stopped.
  ASSERT_TRUE(tr.waitCount(b.infoHash, port, announcesB + 1, "started"));
  EXPECT_EQ(tr.count(a.infoHash, port, "started"), announcesA);
  ta = taskOf(in, a.infoHash);
  EXPECT_EQ(ta["seedStopped"], true);
  EXPECT_EQ(ta["uploaded"], uploadedA);

  // B seeds from the restarted program until it too reaches the ratio.
  TempDir got2;
  Peer leech2;
  leech2.leech(b, got2.path());
  ASSERT_TRUE(waitTask(in, b.infoHash, [](const nlohmann::json& t) { return t["seedStopped"] == true; }))
      << taskOf(in, b.infoHash).dump();
  EXPECT_GE(taskOf(in, b.infoHash)["uploaded"].get<int64_t>(), b.total / 4);
  EXPECT_GT(leech2.stats(b).done, 0);
}
