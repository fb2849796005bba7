// The shared client inside one Manager: a listening-setting change while a
// torrent task is busy leaves the client alone; while idle it rebuilds the
// client with the new setting and puts finished torrents back to seed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bt/bt_engine.h"
#include "bt/bt_runner.h"
#include "bt/bt_state.h"
#include "engine/manager.h"
#include "support/bt_swarm.h"

using namespace bdxtest;
using namespace std::chrono_literals;

namespace {

std::string statusOf(const bdx::TaskPtr& t) { return std::string(bdx::statusName(t->getStatus())); }



}  // namespace

TEST(BTClient, ListeningChangesRebuildTheClientOnlyWhenIdleAndFinishedTorrentsSeedAgain) {
  setenv("BRINDLEX_TEST_TRACKERS", "", 1);
  setenv("BRINDLEX_TEST_NO_UTP", "1", 1);
  Tracker tr;
  TempDir state, downloads, src;
  const int port1 = freePort();
  writeFile(state / "valtrune-state.json",
            nlohmann::json({{"settings",
                             {{"downloadDir", downloads.str()},
                              {"btDHT", false},
                              {"btPort", port1},
                              // Spreads the upload below over seconds (see the end).
                              {"btUploadLimitKB", 512}}},
                            {"tasks", nullptr}})
                .dump());
  bdx::BtRunner* bt = nullptr;
  auto mgr = bdx::Manager::NewManager(state.str(), [&](const bdx::EngineParts& parts) {
    bdx::Runners r;
    auto runner = std::make_unique<bdx::BtRunner>(parts);
    bt = runner.get();
    r.torrent = std::move(runner);
    return r;
  });
  bdx::Manager& m = *mgr;
  auto clientOf = [&](bdx::Manager&) { return bt->currentClient(); };
  ASSERT_EQ(m.GetSettings().BTPort, port1);
  EXPECT_EQ(clientOf(m), nullptr);

  auto tor = makeTorrent(src.path(), "seeded", {{"p.bin", 1500000}, {"q.bin", 77777}}, tr.announceURL());
  std::unique_ptr<Peer> seeder = std::make_unique<Peer>();
  seeder->seed(tor);
  ASSERT_TRUE(tr.waitCount(tor.infoHash, seeder->port(), 1));
  auto added = m.AddTorrentData(tor.bytes);
  ASSERT_TRUE(added.ok()) << *added.err;
  bdx::TaskPtr t = added.value;
  ASSERT_TRUE(pollUntil([&] { return statusOf(t) == "done"; })) << statusOf(t);
  std::shared_ptr<bdx::BTEngine> first = clientOf(m);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->listenPort(), port1);

  // A torrent task that is still downloading keeps the client as it is.
  auto busy = m.AddTask("magnet:?xt=urn:btih:" + std::string(40, 'a'), "", 0);
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(pollUntil([&] { return statusOf(busy.value) == "downloading"; }));
  m.UpdateSettings([](bdx::Settings& s) { s.BTCrypto = "force"; });
  m.resetBTClientIfIdle();
  EXPECT_EQ(clientOf(m), first);
  m.Remove(busy.value->data.ID);

  // Idle: the client is rebuilt with the new port and the finished torrent seeds from it.
  const int port2 = freePort();
  m.UpdateSettings([&](bdx::Settings& s) {
    s.BTPort = port2;
    s.BTCrypto = "allow";
  });
  seeder.reset();
  m.resetBTClientIfIdle();
  ASSERT_TRUE(pollUntil([&] { return bdx::btHandleOf(t) != nullptr; }, 30s));
  std::shared_ptr<bdx::BTEngine> second = clientOf(m);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->listenPort(), port2);
  ASSERT_TRUE(tr.waitCount(tor.infoHash, port2, 1));

  TempDir got;
  Peer leech;
  leech.leech(tor, got.path());
  ASSERT_TRUE(pollUntil([&] { return leech.stats(tor).finished; }));
  std::string why;
  EXPECT_TRUE(sameContent(tor, got.path(), why)) << why;
  // The new handle's upload is counted through the sampler's refresh (the
  // engine's own count lags behind the bytes sent; see btStatsOf).
  ASSERT_TRUE(pollUntil([&] {
    bt->sample(t);
    return t->snapshot().Uploaded > 0;
  }));
  EXPECT_EQ(statusOf(t), "done");
}
