// Rules of the BitTorrent side that need no swarm: the share-ratio decision,
// the rate limits, magnet links, info dictionaries, task links and trackers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/engine_setup.h"
#include "bt/bt_choice.h"
#include "bt/bt_engine.h"
#include "bt/bt_runner.h"
#include "bt/bt_intake.h"
#include "bt/bt_seed.h"
#include "base/strutil.h"
#include "platform/crypto.h"
#include "support/bt_swarm.h"

using namespace bdxtest;

// A done, unstopped BT task in ratio mode with a known positive total stops once uploaded reaches
// total times ratio, rounded up. For example, 0.5 × 3 = 1.5 needs 2 bytes, so 2 passes and 1 does
// not.
TEST(BTRules, SeedRatioStopsExactlyAtUploadedTotalTimesRatio) {
  struct Case {
    const char* name;
    bdx::TaskStatus status;
    bool stopped;
    const char* mode;
    double ratio;
    int64_t total, uploaded;
    bool want;
  };
  const Case cases[] = {
      {"at threshold", bdx::status::Done, false, "ratio", 2.0, 1000000, 2000000, true},
      {"one byte short", bdx::status::Done, false, "ratio", 2.0, 1000000, 1999999, false},
      {"half ratio rounds up", bdx::status::Done, false, "ratio", 0.5, 3, 2, true},
      {"half ratio below", bdx::status::Done, false, "ratio", 0.5, 3, 1, false},
      {"size zero", bdx::status::Done, false, "ratio", 2.0, 0, 500, false},
      {"size unknown", bdx::status::Done, false, "ratio", 2.0, -1, 500, false},
      {"always seeds", bdx::status::Done, false, "always", 2.0, 10, 1000, false},
      {"already stopped", bdx::status::Done, true, "ratio", 2.0, 10, 1000, false},
      {"still downloading", bdx::status::Downloading, false, "ratio", 2.0, 10, 1000, false},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh task and fresh settings, so no state carries between cases.
    bdx::taskData d;
    d.Kind = bdx::TaskKind::BT;
    d.Status = c.status;
    d.SeedStopped = c.stopped;
    d.Total = c.total;
    d.Uploaded = c.uploaded;
    bdx::Settings s;
    s.SeedMode = c.mode;
    s.SeedRatio = c.ratio;
    EXPECT_EQ(bdx::seedRatioReached(d, s), c.want) << c.name;
  }
}

// The client is built with the limits of the settings in force, in bytes per
// second (0: none), however often they changed before.
TEST(BTRules, RateLimitsFollowTheSettingsInKiB) {
  TempDir state, downloads;
  // Settings are seeded through the state file that NewManager reads, so the first client is built
  // with 7 and 9 KiB.
  writeFile(state / "valtrune-state.json",
            nlohmann::json({{"settings", {{"downloadDir", downloads.str()}, {"speedLimitKB", 7}, {"btUploadLimitKB", 9}}},
                            {"tasks", nullptr}})
                .dump());
  // Holds the config of the most recent client build.
  bdx::BTConfig seen;
  bdx::BtRunner* bt = nullptr;
  // Installs only a torrent runner whose engine builder records its config and fails, so no engine
  // ever starts.
  auto m = bdx::Manager::NewManager(state.str(), [&](const bdx::EngineParts& parts) {
    bdx::Runners r;
    auto runner = std::make_unique<bdx::BtRunner>(
        parts, [&](const bdx::BTConfig& cfg) -> bdx::Result<std::shared_ptr<bdx::BTEngine>> {
          seen = cfg;
          return {nullptr, std::string("not in this test")};
        });
    // A raw pointer taken before the move, so this runner can be asked for its client later.
    bt = runner.get();
    r.torrent = std::move(runner);
    return r;
  });
  // Clears seen and asks for the client; seen holds the current limits only if the builder runs on
  // this call.
  auto limitsNow = [&] {
    seen = {};
    // The builder always fails, so client() cannot succeed here.
    EXPECT_FALSE(bt->client().ok());
    return std::pair(seen.downRate, seen.upRate);
  };
  // 7 KiB is 7168 and 9 KiB is 9216 bytes per second.
  EXPECT_EQ(limitsNow(), (std::pair<int64_t, int64_t>(7 * 1024, 9 * 1024)));
  for (int64_t kib : {0, -3, 1, 64, 100}) {
    m->UpdateSettings([&](bdx::Settings& s) {
      s.SpeedLimitKB = kib;
      s.BTUploadLimitKB = kib;
    });
    // Zero and negative values mean no limit: -3 gives 0, and 64 gives 65536.
    const int64_t want = kib > 0 ? kib * 1024 : 0;
    EXPECT_EQ(limitsNow(), std::pair(want, want)) << kib;
  }
  // Changing only the upload limit leaves the download limit alone.
  m->UpdateSettings([](bdx::Settings& s) {
    s.SpeedLimitKB = 100;
    s.BTUploadLimitKB = 1;
  });
  // Only the upload field changes, so download stays at 100 × 1024 = 102400 and upload becomes 64
  // × 1024 = 65536.
  m->UpdateSettings([](bdx::Settings& s) { s.BTUploadLimitKB = 64; });
  EXPECT_EQ(limitsNow(), (std::pair<int64_t, int64_t>(102400, 65536)));
}

// A magnet link whose scheme is not in lower case becomes a task like any other.
TEST(BTRules, MagnetLinksInAnyCaseAreAdded) {
  TempDir state, downloads;
  writeFile(state / "valtrune-state.json",
            nlohmann::json({{"settings", {{"downloadDir", downloads.str()}, {"maxConcurrent", 0}}}, {"tasks", nullptr}})
                .dump());
  auto m = bdx::Manager::NewManager(state.str(), [](const bdx::EngineParts& parts) {
    bdx::Runners r;
    r.torrent = std::make_unique<bdx::BtRunner>(
        parts, [](const bdx::BTConfig&) -> bdx::Result<std::shared_ptr<bdx::BTEngine>> {
          return {nullptr, std::string("not in this test")};
        });
    return r;
  });
  const std::string hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
  // The scheme is accepted in any case, and the hash and name are taken from the link.
  auto r = m->AddTask("MaGnEt:?xt=urn:btih:" + hex + "&dn=mixed", "", 0);
  ASSERT_TRUE(r.ok()) << *r.err;
  // The snapshot stores the info hash as lower-case hex.
  EXPECT_EQ(r.value->snapshot().InfoHash, hex);
  EXPECT_EQ(r.value->snapshot().Filename, "mixed");
}

// The hash comes back as raw bytes and is compared through hexLower; the name is unescaped, with +
// as a space and %26 as &.
TEST(BTRules, MagnetLinksGiveTheirVersion1HashAndName) {
  const std::string hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
  std::string upper = hex;
  // An upper-case copy of the hex hash, to show hex digits are accepted in either case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string link;
    bool ok;
    std::string dn;
  };
  const Case cases[] = {
      {"with name", "magnet:?xt=urn:btih:" + hex + "&dn=Some+File%26more", true, "Some File&more"},
      {"without name", "magnet:?xt=urn:btih:" + hex, true, ""},
      {"base32 hash", "magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK&dn=x", true, "x"},
      {"upper-case hex", "magnet:?xt=urn:btih:" + upper + "&tr=http://127.0.0.1:1/announce", true, ""},
      {"scheme in mixed case", "MaGnEt:?xt=urn:btih:" + hex + "&dn=m", true, "m"},
      {"scheme in upper case", "MAGNET:?xt=urn:btih:" + hex, true, ""},
      {"no hash", "magnet:?dn=nothing", false, ""},
      {"bad hash", "magnet:?xt=urn:btih:123", false, ""},
  };
  for (const auto& c : cases) {
    auto r = bdx::btParseMagnet(c.link);
    // ASSERT stops at the first case whose outcome differs, since the later checks would read an
    // unset value.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      // A rejected link must carry a non-empty error.
      EXPECT_FALSE(r.err->empty()) << c.name;
      continue;
    }
    EXPECT_EQ(bdx::hexLower(r.value.infoHash), hex) << c.name;
    EXPECT_EQ(r.value.name, c.dn) << c.name;
  }
}

TEST(BTRules, InfoDictionariesGiveNameAndTotalAndTheirHashIsOverTheRawBytes) {
  TempDir dir;
  // The multi-file total is 1000 + 2345 = 3345 bytes, and the single file holds 4321 bytes.
  auto multi = makeTorrent(dir / "m", "folder", {{"a", 1000}, {"b/c", 2345}}, "", 16384);
  auto single = makeTorrent(dir / "s", "file.bin", {{"", 4321}}, "", 16384);
  for (const auto* t : {&multi, &single}) {
    auto mi = bdx::btLoadMetainfo(t->bytes);
    ASSERT_TRUE(mi.ok()) << *mi.err;
    // The SHA-1 of the raw info bytes must equal the torrent's info hash.
    EXPECT_EQ(bdx::hexLower(bdx::platform::sha1(mi.value.info)), t->infoHash);
    auto info = bdx::btDecodeInfo(mi.value.info);
    ASSERT_TRUE(info.ok()) << *info.err;
    EXPECT_EQ(info.value.torrentName(), t->root);
    EXPECT_EQ(info.value.total(), t->total);
    // Only the torrent with several files reports multiFile.
    EXPECT_EQ(info.value.multiFile, t == &multi);
  }
  // name.utf-8 wins over name when present.
  auto mi = bdx::btLoadMetainfo(single.bytes);
  std::string info = mi.value.info;
  ASSERT_EQ(info.front(), 'd');
  // Inserted just after the opening 'd': the 10-byte bencoded key name.utf-8 with the 5-byte value
  // utf-8.
  info.insert(1, "10:name.utf-85:utf-8");  // keys need not be sorted for the decoder
  auto d = bdx::btDecodeInfo(info);
  ASSERT_TRUE(d.ok()) << *d.err;
  // torrentName prefers name.utf-8, while the plain name field keeps file.bin.
  EXPECT_EQ(d.value.torrentName(), "utf-8");
  EXPECT_EQ(d.value.name, "file.bin");
}

TEST(BTRules, TaskLinksEscapeTheNameAsAQueryComponent) {
  // Spaces become + and & becomes %26; in the second link ~ _ - . stay as they are and / becomes
  // %2F.
  EXPECT_EQ(bdx::btURLFor("ab12", "My File & Co.iso"), "magnet:?xt=urn:btih:ab12&dn=My+File+%26+Co.iso");
  EXPECT_EQ(bdx::btURLFor("ab12", "a~b_c-d.e/f"), "magnet:?xt=urn:btih:ab12&dn=a~b_c-d.e%2Ff");
}

// Only a bare file name is accepted; a parent step, a folder part or an empty name gives an empty
// path.
TEST(BTRules, StoredTorrentFilesStayInsideTheTorrentsFolder) {
  EXPECT_EQ(bdx::storedTorrentPath("/s", "abc.torrent"), "/s/torrents/abc.torrent");
  EXPECT_EQ(bdx::storedTorrentPath("/s", "../x.torrent"), "");
  EXPECT_EQ(bdx::storedTorrentPath("/s", "a/b.torrent"), "");
  EXPECT_EQ(bdx::storedTorrentPath("/s", ""), "");
}

TEST(BTRules, PublicTrackersAreEightUDPAnnounceURLsUnlessReplacedForTests) {
  // The variable is saved here and restored at the end, so later tests see it as before.
  const char* saved = std::getenv("BRINDLEX_TEST_TRACKERS");
  std::string keep = saved ? saved : "";
  // While it is unset the built-in list applies: eight udp announce URLs with the listed ports in
  // order.
  unsetenv("BRINDLEX_TEST_TRACKERS");
  auto list = bdx::defaultPublicTrackers();
  ASSERT_EQ(list.size(), 8u);
  const char* ports[] = {"1337", "1337", "6969", "6969", "451", "80", "6969", "6969"};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_TRUE(bdx::startsWith(list[i], "udp://")) << list[i];
    EXPECT_TRUE(bdx::endsWith(list[i], std::string(":") + ports[i] + "/announce")) << list[i];
  }
  // When set, it replaces the list; entries are split on commas and trimmed.
  setenv("BRINDLEX_TEST_TRACKERS", "http://127.0.0.1:1/announce, http://127.0.0.1:2/announce", 1);
  EXPECT_EQ(bdx::defaultPublicTrackers(),
            (std::vector<std::string>{"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce"}));
  // Set but empty gives no trackers at all, not the built-in list.
  setenv("BRINDLEX_TEST_TRACKERS", "", 1);
  EXPECT_TRUE(bdx::defaultPublicTrackers().empty());
  if (saved) setenv("BRINDLEX_TEST_TRACKERS", keep.c_str(), 1);
  else unsetenv("BRINDLEX_TEST_TRACKERS");
}

TEST(BTRules, FileChoicesAndExtraTrackersReadAsTheUserMeantThem) {
  // One digit per file; missing or strange digits mean normal.
  EXPECT_EQ(bdx::filePicks("", 3), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(bdx::filePicks("20", 3), (std::vector<int>{2, 0, 1}));
  // The x and the 9 fall outside the accepted digits and read as 1.
  EXPECT_EQ(bdx::filePicks("0x9", 3), (std::vector<int>{0, 1, 1}));
  // A 0 anywhere means a file is skipped.
  EXPECT_TRUE(bdx::anySkipped("120"));
  EXPECT_FALSE(bdx::anySkipped("1121"));

  bdx::taskData d;
  d.FilePrio = "201";
  bdx::InfoDict info;
  info.fileLengths = {100, 20, 3};
  info.filePaths = {"a", "b", "c"};
  // With picks 2, 0, 1 only the first and third files count: 100 + 3 = 103.
  EXPECT_EQ(bdx::wantedTotal(d, info), 103);
  auto c = bdx::choiceOf(d);
  // A skipped file restrains the choice; all-normal picks with sequential order do not, but
  // PickFiles alone does.
  EXPECT_TRUE(c.restrains());
  d.FilePrio = "111";
  d.Sequential = true;
  EXPECT_FALSE(bdx::choiceOf(d).restrains());
  d.PickFiles = true;
  EXPECT_TRUE(bdx::choiceOf(d).restrains());

  d.Trackers = " udp://a:1/announce \n\n http://b/announce\r\n";
  // Text is split into lines, each trimmed, and empty lines dropped, including the trailing CR.
  EXPECT_EQ(bdx::extraTrackers(d), (std::vector<std::string>{"udp://a:1/announce", "http://b/announce"}));

  struct Case {
    const char* url;
    bool ok;
  };
  // Accepted: udp, http or https in any case, with a host. Rejected: other schemes, an empty host,
  // a space or line break, an empty string and a bare host.
  for (const Case& k : {Case{"udp://tracker.example:6969/announce", true}, Case{"HTTPS://t.example/a?x=1", true},
                        Case{"http://127.0.0.1:9/announce", true}, Case{"ftp://t.example/announce", false},
                        Case{"udp:///announce", false}, Case{"http://a b/announce", false},
                        Case{"http://t.example/\nX-Evil: 1", false}, Case{"", false}, Case{"tracker.example", false}})
    EXPECT_EQ(bdx::isTrackerURL(k.url), k.ok) << k.url;
}
