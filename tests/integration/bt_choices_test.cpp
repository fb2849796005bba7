// Torrent tasks the way their users steer them, through the real program and a
// loopback swarm: choosing files, the metadata stage of a magnet link, peers
// and trackers while a transfer runs, sequential order, extra trackers, and a
// stalled magnet that steps aside for a queued download.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/strutil.h"
#include "support/bt_swarm.h"
#include "support/nginx.h"
#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string text(const Reply& r) { return bdx::trim(r.body); }

std::string addTorrent(Instance& in, const TestTorrent& t) {
  auto r = in.api().postJSON("/api/addtorrent", {{"data", bdx::base64Encode(t.bytes)}});
  EXPECT_EQ(r.status, 200) << r.body;
  const json s = in.api().status();
  for (const auto& v : s["tasks"])
    if (v["url"].get<std::string>().find(t.infoHash) != std::string::npos) return v["id"];
  return "";
}

json post(Instance& in, const std::string& path, const json& body) {
  auto r = in.api().postJSON(path, body);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.status == 200 ? r.json() : json();
}

bool waitStatus(Instance& in, const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
  return pollUntil([&] { return in.api().task(id)["status"] == status; }, limit);
}

}  // namespace

TEST(BTChoices, ASkippedFileIsNeverCreatedAndTheTaskFinishesOnTheWantedOne) {
  Tracker tr;
  TempDir src;
  // 32 KiB pieces: the last piece of keep.bin also holds the head of skip.bin.
  auto tor = makeTorrent(src.path(), "pair", {{"keep.bin", 300000}, {"skip.bin", 200001}, {"more/also.bin", 5000}},
                         tr.announceURL());
  Peer seeder;
  seeder.seed(tor);
  ASSERT_TRUE(tr.waitCount(tor.infoHash, seeder.port(), 1));

  Instance in;
  prepareBTInstance(in, {{"btPickFiles", true}});
  in.start();
  const std::string id = addTorrent(in, tor);
  ASSERT_FALSE(id.empty());
  // The files are known from the .torrent at once; nothing is fetched until the choice.
  ASSERT_TRUE(pollUntil([&] { return in.api().task(id)["stage"] == "files"; }, 20s)) << in.api().task(id).dump();
  auto files = post(in, "/api/bt/files", {{"id", id}});
  ASSERT_EQ(files["files"].size(), 3u) << files.dump();
  EXPECT_EQ(files["pickFiles"], true);
  // The torrent's own order of files; the choice goes by it.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < files["files"].size(); ++i) {
    at[files["files"][i]["path"]] = i;
    EXPECT_EQ(files["files"][i]["priority"], 1);
  }
  ASSERT_EQ(at.size(), 3u) << files.dump();
  const size_t keep = at.at("keep.bin"), skip = at.at("skip.bin"), also = at.at("more/also.bin");
  EXPECT_EQ(files["files"][keep]["size"], 300000);
  EXPECT_EQ(files["files"][also]["size"], 5000);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(in.api().task(id)["downloaded"], 0);
  EXPECT_FALSE(fs::exists(in.downloads() / "pair"));

  // Choices the program refuses, each with its reason.
  struct Bad {
    json priorities;
    std::string message;
  };
  for (const Bad& b : {Bad{json::array({0, 0, 0}), "至少要选择一个文件"}, Bad{json::array({1, 1}), "文件数量不符"},
                       Bad{json::array({1, 3, 1}), "优先级只能是 0（不下载）、1（普通）或 2（高）"}}) {
    auto r = in.api().postJSON("/api/bt/setfiles", {{"id", id}, {"priorities", b.priorities}});
    EXPECT_EQ(r.status, 400) << b.priorities.dump();
    EXPECT_EQ(text(r), b.message) << b.priorities.dump();
  }
  EXPECT_EQ(in.api().postJSON("/api/bt/setfiles", {{"id", "nosuchtask00"}, {"priorities", {1}}}).status, 404);
  EXPECT_EQ(in.api().postJSON("/api/bt/setfiles", {{"id", id}, {"priorities", "1,0"}}).status, 400);

  json choice = json::array({1, 1, 1});
  choice[keep] = 2;
  choice[skip] = 0;
  post(in, "/api/bt/setfiles", {{"id", id}, {"priorities", choice}});
  ASSERT_TRUE(waitStatus(in, id, "done")) << in.api().task(id).dump();
  auto t = in.api().task(id);
  EXPECT_EQ(t["total"], 305000);
  EXPECT_EQ(t["downloaded"], 305000);
  EXPECT_EQ(t["stage"], "");
  const fs::path root = in.downloads() / "pair";
  EXPECT_EQ(sha256File(root / "keep.bin"), tor.sha256.at("pair/keep.bin"));
  EXPECT_EQ(sha256File(root / "more" / "also.bin"), tor.sha256.at("pair/more/also.bin"));
  EXPECT_FALSE(fs::exists(root / "skip.bin"));
  files = post(in, "/api/bt/files", {{"id", id}});
  EXPECT_EQ(files["files"][keep]["progress"], 1.0);
  EXPECT_EQ(files["files"][also]["progress"], 1.0);
  EXPECT_EQ(files["files"][keep]["priority"], 2);
  EXPECT_EQ(files["files"][skip]["priority"], 0);
  // A finished task keeps its choice.
  auto r = in.api().postJSON("/api/bt/setfiles", {{"id", id}, {"priorities", {1, 1, 1}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(r), "已完成的任务不能更改文件选择");

  // The engine kept the pieces shared with skip.bin in a hidden file beside
  // the root; deleting the seeding task with its files leaves nothing behind.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(in.downloads())) names.push_back(e.path().filename().string());
    return names;
  };
  const auto before = entries();
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& n) {
    return n.size() > 7 && n[0] == '.' && n.substr(n.size() - 6) == ".parts";
  })) << ::testing::PrintToString(before);
  EXPECT_EQ(in.api().postJSON("/api/removefiles", {{"id", id}}).status, 200);
  EXPECT_TRUE(pollUntil([&] { return entries().empty(); }, 10s)) << ::testing::PrintToString(entries());
}

TEST(BTChoices, AMagnetShowsItsMetadataStageUntilTheMetadataArrives) {
  Tracker tr;
  TempDir src;
  auto tor = makeTorrent(src.path(), "clip.mkv", {{"", 400000}}, tr.announceURL());
  Instance in;
  int port = prepareBTInstance(in);
  in.start();
  auto a = post(in, "/api/add", {{"urls", tor.magnet(tr.announceURL(), true)}});
  ASSERT_EQ(a["added"], 1);
  const std::string id = in.api().status()["tasks"][0]["id"];
  ASSERT_TRUE(tr.waitCount(tor.infoHash, port, 1));
  auto t = in.api().task(id);
  EXPECT_EQ(t["status"], "downloading");
  EXPECT_EQ(t["stage"], "metadata");
  EXPECT_EQ(t["peers"], 0);
  // Without metadata there is no file list yet.
  auto r = in.api().postJSON("/api/bt/files", {{"id", id}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(r), "文件列表还未知（正在获取元数据）");

  Peer seeder;
  seeder.seed(tor);
  ASSERT_TRUE(pollUntil([&] { return in.api().task(id)["stage"] != "metadata"; }));
  ASSERT_TRUE(waitStatus(in, id, "done")) << in.api().task(id).dump();
  EXPECT_EQ(in.api().task(id)["stage"], "");
}

TEST(BTChoices, PeersTrackersAndPiecesAreListedWhileATransferRuns) {
  Tracker tr;
  TempDir src;
  auto tor = makeTorrent(src.path(), "slow.bin", {{"", 3 * 1024 * 1024}}, tr.announceURL());
  Peer seeder;
  seeder.setUploadLimit(512 * 1024);
  seeder.seed(tor);
  ASSERT_TRUE(tr.waitCount(tor.infoHash, seeder.port(), 1));
  Instance in;
  prepareBTInstance(in);
  in.start();
  const std::string id = addTorrent(in, tor);

  json peers;
  ASSERT_TRUE(pollUntil([&] {
    peers = post(in, "/api/bt/peers", {{"id", id}})["peers"];
    return peers.size() == 1 && peers[0]["downSpeed"].get<int64_t>() > 0;
  }, 30s)) << peers.dump();
  // The seeder's listen port when the program called it, another when it called the program.
  EXPECT_TRUE(peers[0]["address"].get<std::string>().starts_with("127.0.0.1:")) << peers[0].dump();
  EXPECT_FALSE(peers[0]["client"].get<std::string>().empty());
  EXPECT_EQ(peers[0]["progress"], 1.0);
  EXPECT_NE(peers[0]["flags"].get<std::string>().find('S'), std::string::npos) << peers[0].dump();
  EXPECT_NE(peers[0]["flags"].get<std::string>().find('d'), std::string::npos) << peers[0].dump();

  json trackers;
  ASSERT_TRUE(pollUntil([&] {
    trackers = post(in, "/api/bt/trackers", {{"id", id}})["trackers"];
    return trackers.size() == 1 && trackers[0]["state"] == "working";
  }, 30s)) << trackers.dump();
  EXPECT_EQ(trackers[0]["url"], tr.announceURL());

  // Extra trackers: announce URLs only, each kept once.
  auto r = in.api().postJSON("/api/bt/addtrackers", {{"id", id}, {"urls", "ftp://127.0.0.1/announce"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(r), "不是有效的 Tracker 地址: ftp://127.0.0.1/announce");
  const std::string extra = "http://127.0.0.1:9/announce";
  EXPECT_EQ(post(in, "/api/bt/addtrackers", {{"id", id}, {"urls", extra + "\n\n" + extra + "\n"}})["added"], 1);
  EXPECT_EQ(post(in, "/api/bt/addtrackers", {{"id", id}, {"urls", extra}})["added"], 0);
  ASSERT_TRUE(pollUntil([&] {
    trackers = post(in, "/api/bt/trackers", {{"id", id}})["trackers"];
    return trackers.size() == 2 && trackers[1]["url"] == extra && trackers[1]["state"] == "error" &&
           !trackers[1]["message"].get<std::string>().empty();
  }, 30s)) << trackers.dump();
  EXPECT_GT(trackers[1]["tier"].get<int64_t>(), trackers[0]["tier"].get<int64_t>());

  auto info = post(in, "/api/bt/info", {{"id", id}});
  EXPECT_EQ(info["live"], true);
  EXPECT_EQ(info["pieces"], 96);
  EXPECT_EQ(info["pieceSize"], 32768);
  EXPECT_EQ(info["have"].get<std::string>().size(), 96u);
  EXPECT_GE(info["availability"].get<double>(), 1.0);

  ASSERT_TRUE(waitStatus(in, id, "done")) << in.api().task(id).dump();
  info = post(in, "/api/bt/info", {{"id", id}});
  EXPECT_EQ(info["havePieces"], 96);
  EXPECT_EQ(info["have"], std::string(96, '1'));
  EXPECT_EQ(info["ratio"], 0.0);
  // The extra tracker is part of the task from now on.
  const std::string state = readFile(in.stateFile());
  EXPECT_NE(state.find("\"trackers\":\"" + extra + "\""), std::string::npos);
}

TEST(BTChoices, SequentialModeFetchesPiecesInOrderWithTheLastOneEarly) {
  Tracker tr;
  TempDir src;
  auto tor = makeTorrent(src.path(), "film.mp4", {{"", 2 * 1024 * 1024}}, tr.announceURL());
  const int n = 64;
  Peer seeder;
  seeder.setUploadLimit(256 * 1024);
  seeder.seed(tor);
  ASSERT_TRUE(tr.waitCount(tor.infoHash, seeder.port(), 1));
  Instance in;
  prepareBTInstance(in, {{"maxConcurrent", 1}});
  in.start();
  // Queued behind nothing but paused at once, so the switch is on before the first piece.
  const std::string id = addTorrent(in, tor);
  post(in, "/api/pause", {{"id", id}});
  ASSERT_TRUE(waitStatus(in, id, "paused"));
  post(in, "/api/bt/sequential", {{"id", id}, {"on", true}});
  EXPECT_EQ(in.api().task(id)["sequential"], true);
  post(in, "/api/resume", {{"id", id}});

  // The engine's own piece state, read over time: what is held is a run from
  // the start (a few requests in flight may land out of turn) plus the last piece.
  std::vector<std::string> samples;
  ASSERT_TRUE(pollUntil([&] {
    auto info = post(in, "/api/bt/info", {{"id", id}});
    std::string have = info.value("have", "");
    if (have.size() == static_cast<size_t>(n)) samples.push_back(have);
    return in.api().task(id)["status"] == "done";
  }, 60s));
  ASSERT_GE(samples.size(), 5u);
  int checked = 0;
  for (const auto& have : samples) {
    int held = 0, highest = -1;
    for (int i = 0; i < n - 1; ++i)
      if (have[i] == '1') {
        ++held;
        highest = i;
      }
    if (held == 0 || held == n - 1) continue;
    ++checked;
    EXPECT_LT(highest, held + 12) << have;
    if (held >= n / 2) {
      EXPECT_EQ(have[n - 1], '1') << have;
    }
  }
  EXPECT_GE(checked, 3);
}

TEST(BTChoices, AStalledMagnetGivesItsSlotToAQueuedHttpTaskAndComesBack) {
  Tracker tr;
  TempDir src;
  auto tor = makeTorrent(src.path(), "nobody.iso", {{"", 100000}}, tr.announceURL());
  Nginx nginx;
  const std::string data(200000, 'x');
  const std::string url = nginx.serve("f/file.bin", data);
  Instance in;
  int port = prepareBTInstance(in, {{"maxConcurrent", 1}, {"stallSec", 10}});
  in.start();
  post(in, "/api/add", {{"urls", tor.magnet(tr.announceURL(), true)}});
  const std::string magnet = in.api().status()["tasks"][0]["id"];
  ASSERT_TRUE(tr.waitCount(tor.infoHash, port, 1));
  post(in, "/api/add", {{"urls", url}});
  std::string http;
  const json s = in.api().status();
  for (const auto& v : s["tasks"])
    if (v["id"] != magnet) http = v["id"];
  EXPECT_EQ(in.api().task(http)["status"], "queued");
  EXPECT_EQ(in.api().task(magnet)["status"], "downloading");

  // After ten quiet seconds the magnet steps aside; the download takes the slot.
  ASSERT_TRUE(waitStatus(in, http, "done", 40s)) << in.api().task(http).dump();
  EXPECT_EQ(readFile(in.downloads() / "file.bin"), data);
  // With the slot free again the magnet runs again, and waits for its metadata.
  ASSERT_TRUE(waitStatus(in, magnet, "downloading", 10s)) << in.api().task(magnet).dump();
  EXPECT_TRUE(pollUntil([&] { return in.api().task(magnet)["stage"] == "metadata"; }, 10s));
  EXPECT_NE(readFile(in.logFile()).find("stepping aside for a queued task"), std::string::npos);
}

TEST(BTChoices, StallYieldOffKeepsTheSlot) {
  Tracker tr;
  TempDir src;
  auto tor = makeTorrent(src.path(), "nobody2.iso", {{"", 100000}}, tr.announceURL());
  Nginx nginx;
  const std::string url = nginx.serve("f/other.bin", std::string(1000, 'y'));
  Instance in;
  int port = prepareBTInstance(in, {{"maxConcurrent", 1}, {"stallSec", 10}, {"stallYield", false}});
  in.start();
  post(in, "/api/add", {{"urls", tor.magnet(tr.announceURL(), true)}});
  const std::string magnet = in.api().status()["tasks"][0]["id"];
  ASSERT_TRUE(tr.waitCount(tor.infoHash, port, 1));
  post(in, "/api/add", {{"urls", url}});
  std::this_thread::sleep_for(13s);
  EXPECT_EQ(in.api().task(magnet)["status"], "downloading");
  const json s = in.api().status();
  for (const auto& v : s["tasks"])
    if (v["id"] != magnet) {
      EXPECT_EQ(v["status"], "queued");
    }
}
