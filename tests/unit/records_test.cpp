// Settings sanitising, the task record's JSON form and the progress map.
#include <gtest/gtest.h>

#include "engine/settings.h"
#include "engine/state_file.h"
#include "engine/task.h"

using namespace bdx;

TEST(Settings, SanitiseTable) {
  struct Case {
    const char* what;
    void (*set)(Settings&);
    bool (*check)(const Settings&);
  };
  const Case cases[] = {
      {"retryTimes 50 -> 10", [](Settings& s) { s.RetryTimes = 50; }, [](const Settings& s) { return s.RetryTimes == 10; }},
      {"retryTimes -1 -> 0", [](Settings& s) { s.RetryTimes = -1; }, [](const Settings& s) { return s.RetryTimes == 0; }},
      {"retryIntervalSec 0 -> 5", [](Settings& s) { s.RetryIntervalSec = 0; }, [](const Settings& s) { return s.RetryIntervalSec == 5; }},
      {"retryIntervalSec 99999 -> 3600", [](Settings& s) { s.RetryIntervalSec = 99999; }, [](const Settings& s) { return s.RetryIntervalSec == 3600; }},
      {"clipMode Auto -> ask", [](Settings& s) { s.ClipMode = "Auto"; }, [](const Settings& s) { return s.ClipMode == "ask"; }},
      {"clipMode auto stays", [](Settings& s) { s.ClipMode = "auto"; }, [](const Settings& s) { return s.ClipMode == "auto"; }},
      {"btPort 70000 -> 0", [](Settings& s) { s.BTPort = 70000; }, [](const Settings& s) { return s.BTPort == 0; }},
      {"proxyPort -3 -> 0", [](Settings& s) { s.ProxyPort = -3; }, [](const Settings& s) { return s.ProxyPort == 0; }},
      {"proxyMode x -> none", [](Settings& s) { s.ProxyMode = "x"; }, [](const Settings& s) { return s.ProxyMode == "none"; }},
      {"proxyMode system stays", [](Settings& s) { s.ProxyMode = "system"; }, [](const Settings& s) { return s.ProxyMode == "system"; }},
      {"proxyType SOCKS5 -> http", [](Settings& s) { s.ProxyType = "SOCKS5"; }, [](const Settings& s) { return s.ProxyType == "http"; }},
      {"btCrypto force stays", [](Settings& s) { s.BTCrypto = "force"; }, [](const Settings& s) { return s.BTCrypto == "force"; }},
      {"btCrypto x -> allow", [](Settings& s) { s.BTCrypto = "x"; }, [](const Settings& s) { return s.BTCrypto == "allow"; }},
      {"btUploadLimitKB -1 -> 0", [](Settings& s) { s.BTUploadLimitKB = -1; }, [](const Settings& s) { return s.BTUploadLimitKB == 0; }},
      {"seedMode ratio stays", [](Settings& s) { s.SeedMode = "ratio"; }, [](const Settings& s) { return s.SeedMode == "ratio"; }},
      {"seedMode x -> always", [](Settings& s) { s.SeedMode = "x"; }, [](const Settings& s) { return s.SeedMode == "always"; }},
      {"seedRatio 0 -> 2", [](Settings& s) { s.SeedRatio = 0; }, [](const Settings& s) { return s.SeedRatio == 2; }},
      {"defaultPriority 5 -> 1", [](Settings& s) { s.DefaultPriority = 5; }, [](const Settings& s) { return s.DefaultPriority == 1; }},
      {"defaultPriority -7 -> -1", [](Settings& s) { s.DefaultPriority = -7; }, [](const Settings& s) { return s.DefaultPriority == -1; }},
      {"defaultConns 0 untouched", [](Settings& s) { s.DefaultConns = 0; }, [](const Settings& s) { return s.DefaultConns == 0; }},
      {"maxConcurrent 0 untouched", [](Settings& s) { s.MaxConcurrent = 0; }, [](const Settings& s) { return s.MaxConcurrent == 0; }},
  };
  for (const auto& c : cases) {
    Settings s;
    c.set(s);
    EXPECT_TRUE(c.check(sanitizeSettings(s))) << c.what;
  }
}

TEST(Records, StateFileKeysInRecordOrderWithOmittedEmptyValues) {
  stateFile st;
  st.settings.DownloadDir = "/d";
  taskData a;
  a.ID = "aaaaaaaaaaaa";
  a.URL = "http://x/a";
  a.Filename = "a";
  a.Dir = "/d";
  a.Total = 10;
  a.Conns = 2;
  a.Segments = {{0, 4, 4}, {5, 9, 0}};
  a.Status = "paused";
  a.CreatedAt = 7;
  a.Priority = 0;
  a.FileID = "2049:77";
  taskData b;
  b.ID = "bbbbbbbbbbbb";
  b.Kind = "bt";
  b.Status = "done";
  b.Err = "e";
  b.Retries = 2;
  b.Magnet = "magnet:?xt=urn:btih:x";
  b.TorrentFile = "x.torrent";
  b.InfoHash = "x";
  b.Uploaded = 5;
  b.SeedStopped = true;
  b.Priority = -1;
  b.BTRoot = "Album";
  st.tasks = {a, b};
  std::string text = encodeState(st);
  EXPECT_NE(text.find(R"({"settings":{"downloadDir":"/d","maxConcurrent":3,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"defaultPriority":1},"tasks":[{"id":"aaaaaaaaaaaa","url":"http://x/a","filename":"a","dir":"/d","total":10,"conns":2,"segments":[{"start":0,"end":4,"done":4},{"start":5,"end":9,"done":0}],"status":"paused","probed":false,"rangeOk":false,"createdAt":7,"fileId":"2049:77"},)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"id":"bbbbbbbbbbbb","kind":"bt","url":"","filename":"","dir":"","total":0,"conns":0,"segments":null,"status":"done","err":"e","probed":false,"rangeOk":false,"createdAt":0,"retries":2,"magnet":"magnet:?xt=urn:btih:x","torrentFile":"x.torrent","infoHash":"x","uploaded":5,"seedStopped":true,"priority":-1,"btRoot":"Album"}]})"),
            std::string::npos)
      << text;

  stateFile back;
  ASSERT_TRUE(decodeState(text, back));
  EXPECT_EQ(back.settings, st.settings);
  ASSERT_EQ(back.tasks.size(), 2u);
  EXPECT_EQ(back.tasks[0], a);
  EXPECT_EQ(back.tasks[1], b);
  EXPECT_EQ(back.tasks[0].kind(), "http");
  std::string empty = encodeState(stateFile{});
  EXPECT_EQ(empty.substr(empty.size() - 13), R"("tasks":null})");
}

TEST(Records, DecodingRejectsWrongTypesAndKeepsDefaultsForMissingKeys) {
  stateFile st;
  st.settings.RetryTimes = 3;
  ASSERT_TRUE(decodeState(R"({"settings":{"maxConcurrent":5},"tasks":[{"id":"x","status":"done"}]})", st));
  EXPECT_EQ(st.settings.MaxConcurrent, 5);
  EXPECT_EQ(st.settings.RetryTimes, 3);
  EXPECT_EQ(st.tasks[0].kind(), "http");

  for (const char* bad : {R"({"settings":{"maxConcurrent":2.5}})", R"({"settings":{"ghAccel":"yes"}})",
                          R"({"tasks":[{"segments":[{"start":"0"}]}]})", R"({"tasks":{}})", "[1]", "{", "",
                          "5", "\"x\"", R"({"settings":"x"})", R"({"tasks":5})", R"({"tasks":[5]})",
                          R"({"tasks":[[1]]})", R"({"tasks":[{"segments":5}]})", R"({"tasks":[{"segments":[5]}]})",
                          R"({"settings":{"downloadDir":{}}})", R"({"settings":{"btPort":[1]}})",
                          R"({"settings":{"maxConcurrent":99999999999999999999}})", R"({"tasks":[]} x)"}) {
    stateFile s2;
    EXPECT_FALSE(decodeState(bad, s2)) << bad;
  }
  // Unknown keys are skipped whatever they hold; null records read as empty ones.
  stateFile s3;
  ASSERT_TRUE(decodeState(R"({"x":{"a":[1,{"b":2}]},"settings":{"y":[1],"seedRatio":3},
      "tasks":[{"z":{"q":1},"segments":[{"w":[1],"done":4},null]},null]})",
                          s3));
  EXPECT_EQ(s3.settings.SeedRatio, 3.0);
  ASSERT_EQ(s3.tasks.size(), 2u);
  ASSERT_EQ(s3.tasks[0].Segments.size(), 2u);
  EXPECT_EQ(s3.tasks[0].Segments[0].Done, 4);
  stateFile s4;
  EXPECT_TRUE(decodeState("null", s4));
  EXPECT_TRUE(s4.tasks.empty());
}

static Task makeTask(int64_t total, const char* status, std::vector<Segment> segs, bool bt = false) {
  taskData d;
  d.Total = total;
  d.Status = status;
  d.Segments = std::move(segs);
  if (bt) d.Kind = "bt";
  return Task(std::move(d));
}

TEST(Task, PieceMap) {
  auto unknown = makeTask(-1, "done", {});
  EXPECT_EQ(unknown.pieceMap(16), std::vector<double>(16, 0.0));
  auto done = makeTask(100, "done", {});
  EXPECT_EQ(done.pieceMap(16), std::vector<double>(16, 1.0));
  EXPECT_TRUE(done.pieceMap(0).empty());

  auto http = makeTask(400, "paused", {{0, 399, 150}});
  EXPECT_EQ(http.pieceMap(4), (std::vector<double>{1, 0.5, 0, 0}));
  // Two segments: the second has its first 50 bytes.
  auto two = makeTask(400, "paused", {{0, 199, 200}, {200, 399, 50}});
  EXPECT_EQ(two.pieceMap(4), (std::vector<double>{1, 1, 0.5, 0}));

  auto bt = makeTask(1000, "downloading", {}, true);
  bt.btDone = 625;
  EXPECT_EQ(bt.pieceMap(4), (std::vector<double>{1, 1, 0.5, 0}));
  EXPECT_EQ(bt.Downloaded(), 625);
  EXPECT_EQ(two.Downloaded(), 250);
}

TEST(Task, SnapshotIsIndependentCopy) {
  auto t = makeTask(10, "paused", {{0, 9, 1}});
  taskData snap = t.snapshot();
  t.data.Segments[0].Done = 9;
  EXPECT_EQ(snap.Segments[0].Done, 1);
}
