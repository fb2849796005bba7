// Settings sanitising, the task record's JSON form and the progress map.
#include <gtest/gtest.h>

#include "platform/platform.h"

#include <regex>

#include "engine/settings.h"
#include "engine/state_file.h"
#include "engine/task.h"
#include "support/temp_dir.h"

using namespace bdx;
namespace fs = std::filesystem;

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

// What loading the state file corrects beyond sanitising: what the settings
// route would not take, where a file could hold anything, becomes the default.
TEST(Settings, LoadedTable) {
  struct Case {
    int64_t maxConcurrent, defaultConns, speedLimitKB;
    int64_t wantMax, wantConns, wantLimit;
  };
  const Case cases[] = {
      {0, 0, -5, 3, 16, 0},                  // below: the defaults (a negative limit meant none, as 0 does)
      {1, 1, 0, 1, 1, 0},                    // the lowest allowed values stay
      {10, 32, 9, 10, 32, 9},                // so do the highest
      {11, 33, 1, 3, 16, 1},                 // above: the defaults
      {1000000000000, -7, 1, 3, 16, 1},      // far above: as many tasks at once as the file says no more
  };
  for (const auto& c : cases) {
    Settings s;
    s.MaxConcurrent = c.maxConcurrent;
    s.DefaultConns = c.defaultConns;
    s.SpeedLimitKB = c.speedLimitKB;
    const Settings got = loadedSettings(s);
    EXPECT_EQ(got.MaxConcurrent, c.wantMax) << c.maxConcurrent;
    EXPECT_EQ(got.DefaultConns, c.wantConns) << c.defaultConns;
    EXPECT_EQ(got.SpeedLimitKB, c.wantLimit) << c.speedLimitKB;
  }
}

// A download folder the settings route refuses is not taken from the file.
TEST(Settings, LoadedFolder) {
  const std::string home = platform::pathToUtf8(platform::homeDir());
  const std::string fallback = defaultSettings().DownloadDir;
  for (const auto& [dir, kept] : std::initializer_list<std::pair<std::string, bool>>{
           {"/srv/downloads", true},
           {home + "/Downloads/new", true},
           {"", false},
           {"   ", false},
           {"relative/dl", false},
           {home + "/.config/autostart", false},
           {home + "/.local/share/applications", false},
           {"/etc/cron.d", false},
       }) {
    Settings s;
    s.DownloadDir = dir;
    EXPECT_EQ(loadedSettings(s).DownloadDir, kept ? dir : fallback) << dir;
  }
}

// Every key is written and read back into its own field.
TEST(Settings, EveryKeyRoundTrips) {
  Settings s{"/dl", 7, 5, 100, true, true, false, true, 4, 60, true, true, "auto", "manual", "socks5", "10.0.0.1",
             1080, "UA/1", 6881, false, "force", 50, "ratio", 1.5, true, false, -1, true, false, 300, false, "me",
             "pw"};
  ASSERT_EQ(sanitizeSettings(s), s);  // all of them allowed values, none a default
  const Settings defaults;
  for (const auto& k : settingKeys()) EXPECT_FALSE(k.same(s, defaults)) << k.key;
  stateFile st;
  st.settings = s;
  stateFile back;
  ASSERT_TRUE(decodeState(encodeState(st), back));
  EXPECT_EQ(back.settings, s);
  Settings fromJSON = zeroSettings();
  ASSERT_TRUE(settingsFromJSON(json::parse(encodeState(st))["settings"], fromJSON));
  EXPECT_EQ(fromJSON, s);
}

// The settings form refuses what the program would not take; its ranges must
// be the program's, or the form refuses good values or sends ones that are
// silently ignored.
TEST(Settings, PageFormRangesAreTheProgramsRanges) {
  const std::string page = bdxtest::readFile(fs::path(BRINDLEX_SOURCE_DIR) / "src/ui/index.html");
  const auto at = page.find("const INT_RANGES = {");
  ASSERT_NE(at, std::string::npos);
  const std::string table = page.substr(at, page.find("};", at) - at);
  const std::regex entry(R"((\w+): \[(-?\d+), (-?[\de]+)\])");
  int seen = 0;
  for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it, ++seen) {
    const std::string key = (*it)[1];
    const SettingKey* k = findSettingKey(key);
    ASSERT_NE(k, nullptr) << key;
    EXPECT_EQ(std::stoll((*it)[2]), k->lo) << key;
    // The form writes "no upper end" as 1e12.
    const std::string hi = (*it)[3];
    EXPECT_EQ(hi == "1e12" ? SettingKey::kNoHigh : std::stoll(hi), k->hi) << key;
  }
  EXPECT_GE(seen, 7);
  // The add dialog's connection count: 0 (the default) up to the cap.
  EXPECT_NE(page.find(R"(id="add-conns" type="number" min="0" max=")" + std::to_string(kMaxConns) + "\""),
            std::string::npos);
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
  a.Status = status::Paused;
  a.CreatedAt = 7;
  a.Priority = 0;
  a.FileID = "2049:77";
  taskData b;
  b.ID = "bbbbbbbbbbbb";
  b.Kind = TaskKind::BT;
  b.Status = status::Done;
  b.Err = "e";
  b.Retries = 2;
  b.Magnet = "magnet:?xt=urn:btih:x";
  b.TorrentFile = "x.torrent";
  b.InfoHash = "x";
  b.Uploaded = 5;
  b.SeedStopped = true;
  b.Priority = -1;
  b.BTRoot = "Album";
  b.FilePrio = "102";
  b.PickFiles = true;
  b.Sequential = true;
  b.Trackers = "udp://t1/announce\nhttp://t2/announce";
  st.tasks = {a, b};
  std::string text = encodeState(st);
  EXPECT_NE(text.find(R"({"settings":{"downloadDir":"/d","maxConcurrent":3,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"defaultPriority":1,"btPickFiles":false,"stallYield":true,"stallSec":120,"checkPublished":true,"proxyUser":"","proxyPassword":""},"tasks":[{"id":"aaaaaaaaaaaa","url":"http://x/a","filename":"a","dir":"/d","total":10,"conns":2,"segments":[{"start":0,"end":4,"done":4},{"start":5,"end":9,"done":0}],"status":"paused","probed":false,"rangeOk":false,"createdAt":7,"fileId":"2049:77"},)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"id":"bbbbbbbbbbbb","kind":"bt","url":"","filename":"","dir":"","total":0,"conns":0,"segments":null,"status":"done","err":"e","probed":false,"rangeOk":false,"createdAt":0,"retries":2,"magnet":"magnet:?xt=urn:btih:x","torrentFile":"x.torrent","infoHash":"x","uploaded":5,"seedStopped":true,"priority":-1,"btRoot":"Album","filePrio":"102","pickFiles":true,"sequential":true,"trackers":"udp://t1/announce\nhttp://t2/announce"}]})"),
            std::string::npos)
      << text;

  stateFile back;
  ASSERT_TRUE(decodeState(text, back));
  EXPECT_EQ(back.settings, st.settings);
  ASSERT_EQ(back.tasks.size(), 2u);
  EXPECT_EQ(back.tasks[0], a);
  EXPECT_EQ(back.tasks[1], b);
  EXPECT_EQ(back.tasks[0].Kind, TaskKind::HTTP);
  std::string empty = encodeState(stateFile{});
  EXPECT_EQ(empty.substr(empty.size() - 13), R"("tasks":null})");
}

TEST(Records, DecodingRejectsWrongTypesAndKeepsDefaultsForMissingKeys) {
  stateFile st;
  st.settings.RetryTimes = 3;
  ASSERT_TRUE(decodeState(R"({"settings":{"maxConcurrent":5},"tasks":[{"id":"x","status":"done"}]})", st));
  EXPECT_EQ(st.settings.MaxConcurrent, 5);
  EXPECT_EQ(st.settings.RetryTimes, 3);
  EXPECT_EQ(st.tasks[0].Kind, TaskKind::HTTP);

  // A file whose frame is wrong cannot be read at all.
  for (const char* bad : {R"({"tasks":{}})", "[1]", "", "5", "\"x\"", R"({"settings":"x"})", R"({"tasks":5})",
                          R"({"settings":[1]})", "\xff"}) {
    stateFile s2;
    EXPECT_FALSE(decodeState(bad, s2)) << bad;
  }
  // Damage inside costs only what it touches: a setting of the wrong type
  // keeps its default, a record with a value of the wrong type goes whole,
  // and so does an element of the list that is no record; the rest stays.
  struct Damaged {
    std::string text;
    size_t damaged, tasks;
  };
  const std::string good = R"({"id":"g","url":"http://x/g","filename":"g.bin","dir":"/d","status":"done"})";
  for (const Damaged& d : std::initializer_list<Damaged>{
           {R"({"settings":{"maxConcurrent":2.5,"retryTimes":4},"tasks":[)" + good + "]}", 1, 1},
           {R"({"settings":{"ghAccel":"yes","downloadDir":{},"btPort":[1],"maxConcurrent":99999999999999999999}})", 4,
            0},
           {R"({"tasks":[{"segments":[{"start":"0"}]},)" + good + "]}", 1, 1},
           {R"({"tasks":[5,)" + good + R"(,[1,[2]],{"segments":5},{"segments":[5]},{"segments":{"a":1}}]})", 5, 1},
           {R"({"tasks":[)" + good + R"(,{"id":"x","total":"big","segments":[{"done":1}]},)" + good + "]}", 1, 2},
           {R"({"tasks":[)" + good + R"(,{"id":"x","filename":"../escaped-rel.bin"},{"filename":"/etc/passwd"},)" +
                R"({"filename":"a/b"},{"dir":"relative/dl"},{"filename":".."}]})",
            5, 1},
           // Cut short: the whole records stay, the one being read goes.
           {R"({"settings":{"retryTimes":4},"tasks":[)" + good + R"(,{"id":"y","url":"http://x/y)", 1, 1},
           {R"({"tasks":[)" + good + "]} x", 1, 1},
           {"{", 1, 0},
       }) {
    stateFile s2;
    s2.settings.RetryTimes = 3;
    size_t damaged = 0;
    ASSERT_TRUE(decodeState(d.text, s2, &damaged)) << d.text;
    EXPECT_EQ(damaged, d.damaged) << d.text;
    ASSERT_EQ(s2.tasks.size(), d.tasks) << d.text;
    for (const auto& t : s2.tasks) EXPECT_EQ(t.ID, "g") << d.text;
    if (d.text.find("retryTimes") != std::string::npos) {
      EXPECT_EQ(s2.settings.RetryTimes, 4) << d.text;
    }
    EXPECT_EQ(s2.settings.MaxConcurrent, 3) << d.text;  // the wrong-typed values keep the defaults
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

// Loading and saving again writes what was read, also where the record says
// something in words the program does not use itself.
TEST(Records, KindAndStatusWordsSurviveAReadAndWrite) {
  struct Case {
    const char* kind;    // the "kind" member, or empty for none
    const char* status;  // the "status" member
    TaskKind wantKind;
    TaskStatus wantStatus;
  };
  const Case cases[] = {
      {"", R"("status":"queued")", TaskKind::HTTP, status::Queued},
      {R"("kind":"http",)", R"("status":"downloading")", TaskKind::HTTP, status::Downloading},
      {R"("kind":"ftp",)", R"("status":"retrying")", TaskKind::HTTP, status::Retrying},
      {R"("kind":"BT",)", R"("status":"failed")", TaskKind::HTTP, status::Failed},
      {R"("kind":"bt",)", R"("status":"done")", TaskKind::BT, status::Done},
      {"", R"("status":"Done")", TaskKind::HTTP, TaskStatus::Unknown},
      {"", R"("status":"seeding")", TaskKind::HTTP, TaskStatus::Unknown},
      {"", R"("status":"")", TaskKind::HTTP, TaskStatus::Unknown},
  };
  const std::string empty = encodeState(stateFile{});
  const std::string head = empty.substr(0, empty.rfind(R"("tasks")"));
  for (const auto& c : cases) {
    const std::string text = head + R"("tasks":[{"id":"aaaaaaaaaaaa",)" + c.kind +
                             R"("url":"","filename":"","dir":"","total":0,"conns":0,"segments":null,)" + c.status +
                             R"(,"probed":false,"rangeOk":false,"createdAt":0}]})";
    SCOPED_TRACE(text);
    stateFile st;
    ASSERT_TRUE(decodeState(text, st));
    ASSERT_EQ(st.tasks.size(), 1u);
    EXPECT_EQ(st.tasks[0].Kind, c.wantKind);
    EXPECT_EQ(st.tasks[0].Status, c.wantStatus);
    EXPECT_EQ(encodeState(st), text);
  }
  // A record without a status reads as one with an empty word, as before.
  stateFile none;
  ASSERT_TRUE(decodeState(R"({"tasks":[{"id":"x"}]})", none));
  EXPECT_EQ(none.tasks[0].Status, TaskStatus::Unknown);
  EXPECT_NE(encodeState(none).find(R"("status":"",)"), std::string::npos);
}

static Task makeTask(int64_t total, TaskStatus status, std::vector<Segment> segs, bool bt = false) {
  taskData d;
  d.Total = total;
  d.Status = status;
  d.Segments = std::move(segs);
  if (bt) d.Kind = TaskKind::BT;
  return Task(std::move(d));
}

TEST(Task, PieceMap) {
  auto unknown = makeTask(-1, status::Done, {});
  EXPECT_EQ(unknown.pieceMap(16), std::vector<double>(16, 0.0));
  auto done = makeTask(100, status::Done, {});
  EXPECT_EQ(done.pieceMap(16), std::vector<double>(16, 1.0));
  EXPECT_TRUE(done.pieceMap(0).empty());

  auto http = makeTask(400, status::Paused, {{0, 399, 150}});
  EXPECT_EQ(http.pieceMap(4), (std::vector<double>{1, 0.5, 0, 0}));
  // Two segments: the second has its first 50 bytes.
  auto two = makeTask(400, status::Paused, {{0, 199, 200}, {200, 399, 50}});
  EXPECT_EQ(two.pieceMap(4), (std::vector<double>{1, 1, 0.5, 0}));

  auto bt = makeTask(1000, status::Downloading, {}, true);
  bt.btDone = 625;
  EXPECT_EQ(bt.pieceMap(4), (std::vector<double>{1, 1, 0.5, 0}));
  EXPECT_EQ(bt.Downloaded(), 625);
  EXPECT_EQ(two.Downloaded(), 250);
}

TEST(Task, SnapshotIsIndependentCopy) {
  auto t = makeTask(10, status::Paused, {{0, 9, 1}});
  taskData snap = t.snapshot();
  t.data.Segments[0].Done = 9;
  EXPECT_EQ(snap.Segments[0].Done, 1);
}
