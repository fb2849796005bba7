// The Manager without the network: loading and repairing the state file,
// saving, the sampler, adding tasks and the scheduling order.
#include <gtest/gtest.h>

#include <thread>

#include "app/engine_setup.h"
#include "engine/manager.h"
#include "engine/state_file.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

using namespace bdx;
using bdxtest::readFile;
using bdxtest::TempDir;
using bdxtest::writeFile;

namespace {

std::unique_ptr<Manager> load(const TempDir& d, const std::string& state) {
  if (!state.empty()) writeFile(d / "valtrune-state.json", state);
  return openManager(d.str());
}

std::string settingsWithDir(const TempDir& d, const std::string& extra = "") {
  return R"({"downloadDir":")" + (d / "dl").string() + "\"" + extra + "}";
}

}  // namespace

TEST(Manager, LoadRepairsStatusesAndSettings) {
  TempDir d;
  std::string tasks = R"([{"id":"000000000001","status":"downloading"},{"id":"000000000002","status":"queued"},
    {"id":"000000000003","status":"retrying"},{"id":"000000000004","status":"failed","err":"x"},
    {"id":"000000000005","status":"done"},{"id":"000000000006","status":"paused"}])";
  auto m = load(d, R"({"settings":)" + settingsWithDir(d, R"(,"maxConcurrent":0,"defaultConns":64)") +
                       R"(,"tasks":)" + tasks + "}");
  const char* want[] = {"paused", "paused", "paused", "failed", "done", "paused"};
  auto list = m->tasksInOrder();
  ASSERT_EQ(list.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(statusName(list[i]->getStatus()), want[i]) << i;
  Settings s = m->GetSettings();
  EXPECT_EQ(s.MaxConcurrent, 3);
  EXPECT_EQ(s.DefaultConns, 16);
  EXPECT_EQ(s.RetryTimes, 3);  // missing key keeps its default
  EXPECT_TRUE(std::filesystem::is_directory(d / "dl"));
}

TEST(Manager, UnreadableStateGivesDefaultsAndKeepsACopy) {
  TempDir d;
  auto m = load(d, "{not json");
  EXPECT_TRUE(m->tasksInOrder().empty());
  EXPECT_EQ(m->GetSettings().MaxConcurrent, 3);
  int copies = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path()))
    if (e.path().filename().string().rfind("valtrune-state.json.unreadable-", 0) == 0) ++copies;
  EXPECT_EQ(copies, 1);
}

TEST(Manager, RecordsWithoutIdOrWithADuplicateIdKeepTheirDataUnderANewId) {
  TempDir d;
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) +
                       R"(,"tasks":[{"id":"aaaaaaaaaaaa","url":"http://a/1","status":"done"},
                                    {"id":"aaaaaaaaaaaa","url":"http://a/2","status":"done"},
                                    {"url":"http://a/3","status":"done"}]})");
  auto list = m->tasksInOrder();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->data.ID, "aaaaaaaaaaaa");
  EXPECT_NE(list[1]->data.ID, "aaaaaaaaaaaa");
  EXPECT_EQ(list[1]->data.URL, "http://a/2");
  EXPECT_EQ(list[2]->data.ID.size(), 12u);
}

TEST(Manager, SaveWritesThroughTemporaryFileAndConcurrentSavesStayWhole) {
  TempDir d;
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) + "}");
  // Many writers at once, each changing the settings and saving.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) m->UpdateSettings([&](Settings& s) { s.UserAgent = "ua" + std::to_string(i * 100 + k); });
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(std::filesystem::exists(d / "valtrune-state.json.tmp"));
  stateFile st;
  ASSERT_TRUE(decodeState(readFile(d / "valtrune-state.json"), st));
  // The file holds the last state, never an older one.
  EXPECT_EQ(st.settings.UserAgent, m->GetSettings().UserAgent);
}

TEST(Manager, SamplerSpeedsFromBytesReceived) {
  TempDir d;
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) +
                       R"(,"tasks":[{"id":"000000000001","status":"paused","total":1000,
                         "segments":[{"start":0,"end":999,"done":100}]}]})");
  auto t = m->getTask("000000000001");
  m->scheduler().sampleTick();
  t->setStatus(status::Downloading);
  t->received += 250;
  m->saver().autosaveTick();  // writes and clears what was marked
  m->scheduler().sampleTick();
  EXPECT_EQ(t->speed, 250);
  EXPECT_TRUE(m->saver().isDirty());
  // Speed follows what arrives, not what the writer has put on disk yet: a
  // segment that starts over, or a batch still in memory, changes nothing.
  {
    std::lock_guard lk(t->mu);
    t->data.Segments[0].Done = 0;
  }
  t->received += 128;
  m->scheduler().sampleTick();
  EXPECT_EQ(t->speed, 128);
  t->setStatus(status::Paused);
  t->received += 500;
  m->scheduler().sampleTick();
  EXPECT_EQ(t->speed, 0);
}

TEST(Manager, ADownloadWithoutDataFor30SecondsIsStalled) {
  TempDir d;
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) +
                       R"(,"tasks":[{"id":"000000000001","status":"paused","total":1000}]})");
  auto t = m->getTask("000000000001");
  t->setStatus(status::Downloading);
  auto stalled = [&] {
    std::lock_guard lk(t->mu);
    return t->stalledLocked();
  };
  for (int i = 0; i < 29; ++i) m->scheduler().sampleTick();
  EXPECT_FALSE(stalled());
  m->scheduler().sampleTick();
  EXPECT_TRUE(stalled());
  t->received += 1;  // one byte is enough to be moving again
  m->scheduler().sampleTick();
  EXPECT_FALSE(stalled());
  for (int i = 0; i < 40; ++i) m->scheduler().sampleTick();
  EXPECT_TRUE(stalled());
  t->setStatus(status::Paused);
  m->scheduler().sampleTick();
  EXPECT_FALSE(stalled());
}

TEST(Manager, CommandsOnASelectionSaveOnce) {
  TempDir d;
  std::string tasks;
  for (int i = 1; i <= 4; ++i)
    tasks += std::string(i > 1 ? "," : "") + R"({"id":"00000000000)" + std::to_string(i) +
             R"(","url":"http://127.0.0.1:9/f","status":")" + (i == 4 ? "failed" : "paused") + R"(","total":-1})";
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) + R"(,"tasks":[)" + tasks + "]}");
  m->UpdateSettings([](Settings& s) { s.MaxConcurrent = 0; });  // nothing starts
  auto status = [&](int i) { return m->getTask("00000000000" + std::to_string(i))->getStatus(); };
  auto stored = [&] {
    stateFile st;
    EXPECT_TRUE(decodeState(readFile(d / "valtrune-state.json"), st));
    return st;
  };
  m->ResumeMany({"000000000001", "000000000004", "nosuchtask00"});
  EXPECT_EQ(status(1), TaskStatus::Queued);
  EXPECT_EQ(status(4), TaskStatus::Queued);
  EXPECT_EQ(status(2), TaskStatus::Paused);
  EXPECT_EQ(stored().tasks[3].Status, TaskStatus::Queued);
  m->PauseMany({"000000000001", "000000000004"});
  EXPECT_EQ(status(1), TaskStatus::Paused);
  EXPECT_EQ(status(4), TaskStatus::Paused);
  m->SetPriorityMany({"000000000002", "000000000003"}, 7);
  EXPECT_EQ(m->getTask("000000000002")->snapshot().Priority, 1);
  EXPECT_EQ(m->getTask("000000000003")->snapshot().Priority, 1);
  EXPECT_EQ(m->getTask("000000000001")->snapshot().Priority, 0);
  m->RemoveMany({"000000000001", "000000000003"});
  EXPECT_EQ(m->tasksInOrder().size(), 2u);
  auto st = stored();
  ASSERT_EQ(st.tasks.size(), 2u);
  EXPECT_EQ(st.tasks[0].ID, "000000000002");
  EXPECT_EQ(st.tasks[0].Priority, 1);
}

TEST(Manager, AStoredUploadTotalIsNotSpeed) {
  TempDir d;
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) +
                       R"(,"tasks":[{"id":"000000000001","kind":"bt","status":"done","total":10,"uploaded":5000}]})");
  auto t = m->getTask("000000000001");
  m->scheduler().sampleTick();
  EXPECT_EQ(t->uploadSpeed, 0);
  {
    std::lock_guard lk(t->mu);
    t->data.Uploaded = 5300;
  }
  m->scheduler().sampleTick();
  EXPECT_EQ(t->uploadSpeed, 300);
}

TEST(Manager, AddTaskValidatesLinksAndConnections) {
  TempDir d;
  auto m = load(d, R"({"settings":)" + settingsWithDir(d, R"(,"defaultConns":7)") + "}");
  // No slots: nothing starts, so no transfer thread outlives this Manager.
  m->UpdateSettings([](Settings& s) { s.MaxConcurrent = 0; });
  for (const char* bad : {"file:///etc/passwd", "example.com/x", "", "   "}) {
    auto r = m->AddTask(bad, "", 0);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(*r.err, "不支持的链接: " + std::string(bad == std::string("   ") ? "" : bad));
  }
  struct Case {
    int64_t conns, want;
  };
  for (Case c : {Case{0, 7}, Case{-1, 7}, Case{33, 7}, Case{1, 1}, Case{32, 32}}) {
    auto r = m->AddTask("  HTTPS://127.0.0.1:9/file.bin  ", "", c.conns);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value->data.Conns, c.want);
    EXPECT_EQ(r.value->data.URL, "HTTPS://127.0.0.1:9/file.bin");
    EXPECT_EQ(r.value->data.Total, -1);
    EXPECT_EQ(r.value->data.Priority, 1);
    EXPECT_EQ(r.value->data.Dir, (d / "dl").string());
    EXPECT_EQ(r.value->data.ID.size(), 12u);
    EXPECT_EQ(r.value->getStatus(), status::Queued);
    m->Remove(r.value->data.ID);
  }
}

TEST(Manager, QueueOrderIsPriorityThenAddingOrder) {
  TempDir d;
  std::string tasks = "[";
  const int prios[] = {0, 1, 0, 1, -1};
  for (int i = 0; i < 5; ++i) {
    if (i) tasks += ",";
    tasks += R"({"id":"00000000000)" + std::to_string(i + 1) + R"(","status":"queued","priority":)" +
             std::to_string(prios[i]) + "}";
  }
  tasks += "]";
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) + R"(,"tasks":)" + tasks + "}");
  for (auto& t : m->tasksInOrder()) t->setStatus(status::Queued);
  std::vector<std::string> ids;
  for (auto& t : m->store().queuedByPriority()) ids.push_back(t->snapshot().ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"000000000002", "000000000004", "000000000001", "000000000003",
                                           "000000000005"}));
}

// A segment plan the program never writes (a hand-edited or damaged file)
// cannot say which bytes are on disk, and its numbers can run offsets and sums
// out of range. Such a task loads without its plan and is probed again; a sound
// plan loads as it was; a finished task keeps its status and its whole size.
TEST(Manager, ImpossibleSegmentPlansAreDroppedOnLoad) {
  TempDir d;
  const std::string big = "9223372036854775807";
  auto rec = [](const std::string& id, const std::string& status, const std::string& total,
                const std::string& segments) {
    return R"({"id":")" + id + R"(","url":"http://127.0.0.1:9/f","filename":"f)" + id + R"(","dir":"/x","total":)" +
           total + R"(,"conns":2,"probed":true,"rangeOk":true,"status":")" + status + R"(","segments":)" + segments + "}";
  };
  std::string tasks = "[" +
      rec("000000000001", "paused", "100", R"([{"start":0,"end":49,"done":50},{"start":50,"end":99,"done":7}])") + "," +
      rec("000000000002", "paused", big, R"([{"start":)" + big + R"(,"end":)" + big + R"(,"done":)" + big + "}]") + "," +
      rec("000000000003", "paused", "100", R"([{"start":0,"end":49,"done":80},{"start":50,"end":99,"done":0}])") + "," +
      rec("000000000004", "paused", "100", R"([{"start":10,"end":99,"done":0}])") + "," +
      rec("000000000005", "paused", "100", R"([{"start":0,"end":49,"done":-5},{"start":50,"end":99,"done":0}])") + "," +
      rec("000000000006", "done", "100", R"([{"start":0,"end":99,"done":)" + big + "}]") + "," +
      rec("000000000007", "failed", "-1", R"([{"start":0,"end":-1,"done":12}])") + "]";
  auto m = load(d, R"({"settings":)" + settingsWithDir(d) + R"(,"tasks":)" + tasks + "}");
  auto list = m->tasksInOrder();
  ASSERT_EQ(list.size(), 7u);
  struct Want {
    int64_t downloaded;
    bool probed;
    int64_t total;
    const char* status;
  };
  const Want want[] = {{57, true, 100, "paused"}, {0, false, -1, "paused"}, {0, false, -1, "paused"},
                       {0, false, -1, "paused"},  {0, false, -1, "paused"}, {100, true, 100, "done"},
                       {12, true, -1, "failed"}};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]->Downloaded(), want[i].downloaded);
    EXPECT_EQ(list[i]->data.Probed, want[i].probed);
    EXPECT_EQ(list[i]->data.Total, want[i].total);
    EXPECT_EQ(statusName(list[i]->getStatus()), std::string(want[i].status));
    for (double c : list[i]->pieceMap(16)) EXPECT_TRUE(c >= 0 && c <= 1);
  }
}

// The download folder is made when it is missing; a folder that exists keeps
// the permissions its owner gave it through every settings change.
TEST(Manager, AnExistingDownloadFolderKeepsItsPermissions) {
  namespace fs = std::filesystem;
  TempDir d;
  fs::create_directories(d / "private");
  fs::permissions(d / "private", fs::perms(0700), fs::perm_options::replace);
  auto m = load(d, R"({"settings":{"downloadDir":")" + (d / "private").string() + R"("}})");
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(d / "private"), fs::perms(0700));
  m->UpdateSettings([](Settings& s) { s.UserAgent = "x"; });
  EXPECT_EQ(mode(d / "private"), fs::perms(0700));
  m->UpdateSettings([&](Settings& s) { s.DownloadDir = (d / "new" / "sub").string(); });
  EXPECT_EQ(mode(d / "new" / "sub"), fs::perms(0755));
}

// A state file that cannot be written for lack of space leaves the last one in
// place, and no partial temporary that would hold on to the last free space;
// once there is room, the next save writes everything.
TEST(Manager, ASaveOnAFullDiskKeepsTheLastStateAndNoTemporary) {
  namespace fs = std::filesystem;
  bdxtest::Tmpfs small("64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  TempDir d;
  const fs::path state = small.path() / "valtrune-state.json", tmp = small.path() / "valtrune-state.json.tmp";
  writeFile(state, R"({"settings":)" + settingsWithDir(d) + "}");
  auto m = openManager(small.path().string());
  m->UpdateSettings([](Settings& s) { s.MaxConcurrent = 0; });  // nothing starts; only the list grows
  // One page of room: saves fit until the list outgrows it, then stop there.
  writeFile(small.path() / "filler", std::string(fs::space(small.path()).available - 4096 - 100, 'f'));
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(m->AddTask("http://127.0.0.1:9/" + std::string(200, 'x') + std::to_string(i), "", 1).ok());
  {
    stateFile st;
    ASSERT_TRUE(decodeState(readFile(state), st));
    EXPECT_GT(st.tasks.size(), 0u);
    EXPECT_LT(st.tasks.size(), 40u);
  }
  EXPECT_FALSE(fs::exists(tmp));

  fs::remove(small.path() / "filler");
  m->save();
  stateFile st;
  ASSERT_TRUE(decodeState(readFile(state), st));
  EXPECT_EQ(st.tasks.size(), 40u);
  EXPECT_FALSE(fs::exists(tmp));
}
