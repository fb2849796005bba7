// The engine in one process under what the program meets all at once: many
// transfers from a server that misbehaves, commands racing them, settings
// changes, saves, speed samples and status snapshots all the while; and whole
// cycles of work through the API, repeated, leaving nothing behind. These run
// under ThreadSanitizer in scripts/tsan.sh, and under AddressSanitizer in the
// normal suite, where LeakSanitizer checks the process at its end.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "api/api.h"
#include "api/status.h"
#include "app/engine_setup.h"
#include "engine/manager.h"
#include "support/fault_server.h"
#include "support/nginx.h"
#include "support/task_records.h"

namespace {

using namespace std::chrono_literals;
using bdx::Manager;
using bdx::TaskPtr;
using nlohmann::json;
namespace fs = std::filesystem;

// A Manager on a folder of its own.
class Engine {
 public:
  explicit Engine(const json& settings) : dl_(dir_ / "downloads") {
    json s = {{"downloadDir", dl_.string()}, {"btDHT", false}};
    for (const auto& [k, v] : settings.items()) s[k] = v;
    bdxtest::writeFile(dir_ / "valtrune-state.json", json{{"settings", s}, {"tasks", nullptr}}.dump());
    m_ = bdx::openManager(dir_.str());
  }
  Manager& m() { return *m_; }
  const fs::path& dl() const { return dl_; }

 private:
  bdxtest::TempDir dir_;
  fs::path dl_;
  std::unique_ptr<Manager> m_;  // stopped before the folder goes
};

std::vector<std::string> partialFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".vtpart") out.push_back(e.path().filename());
  return out;
}

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(EngineConcurrency, CommandsSettingsAndSnapshotsRaceRunningTransfers) {
  bdxtest::FaultServer server(11);
  std::map<std::string, std::string> shaOf;  // url -> SHA-256 of its source
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) {
    const std::string data = bdxtest::randomData(64 * 1024 + static_cast<size_t>(i) * 200'003, 100 + i);
    urls.push_back(server.add("/f" + std::to_string(i) + ".bin", data, i % 5 != 2));
    shaOf[urls.back()] = bdxtest::sha256Of(data);
  }
  Engine e({{"maxConcurrent", 4}, {"retryTimes", 10}, {"retryIntervalSec", 1}, {"defaultConns", 8}});
  Manager& m = e.m();
  server.setFaultRate(0.15);
  std::vector<std::string> ids;
  for (size_t i = 0; i < urls.size(); ++i) {
    auto r = m.AddTask(urls[i], "", static_cast<int64_t>(i % 8) + 1);
    ASSERT_TRUE(r.ok());
    ids.push_back(r.value->data.ID);
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the user
    std::mt19937 r(5);
    for (int i = 0; i < 400 && !stop; ++i) {
      const std::string& id = ids[r() % ids.size()];
      switch (r() % 8) {
        case 0: case 1: m.Pause(id); break;
        case 2: case 3: case 4: m.Resume(id); break;
        case 5: m.SetPriority(id, static_cast<int64_t>(r() % 3) - 1); break;
        case 6: m.StartAll(); break;
        default: (void)m.PieceMap(id, 64); break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(r() % 12));
    }
  });
  threads.emplace_back([&] {  // the settings dialog
    for (int i = 0; i < 40 && !stop; ++i) {
      m.UpdateSettings([i](bdx::Settings& s) {
        s.SpeedLimitKB = i % 3 == 0 ? 2048 : 0;
        s.MaxConcurrent = 2 + i % 4;
        s.UserAgent = "soak/" + std::to_string(i);
      });
      std::this_thread::sleep_for(50ms);
    }
  });
  threads.emplace_back([&] {  // the page and the workers
    while (!stop) {
      (void)bdx::statusJSON(bdx::snapshotStatus(m));
      (void)m.ExportLinks();
      m.scheduler().sampleTick();
      m.saver().autosaveTick();
      std::this_thread::sleep_for(20ms);
    }
  });
  threads[0].join();
  threads[1].join();

  // Two tasks go while they may be running; their partial files go with them.
  m.Remove(ids[0]);
  m.Remove(ids[1]);

  server.setFaultRate(0);
  m.UpdateSettings([](bdx::Settings& s) {
    s.SpeedLimitKB = 0;
    s.MaxConcurrent = 4;
  });
  m.StartAll();
  const bool done = bdxtest::waitUntil(
      [&] {
        bool all = true;
        for (const auto& t : m.tasksInOrder()) {
          const std::string st(statusName(t->getStatus()));
          if (st == "paused" || st == "failed") m.Resume(t->snapshot().ID);
          all = all && st == "done";
        }
        return all;
      },
      180s);
  stop = true;
  threads[2].join();
  ASSERT_TRUE(done);
  ASSERT_EQ(m.tasksInOrder().size(), ids.size() - 2);
  for (const auto& t : m.tasksInOrder()) {
    const bdx::taskData d = t->snapshot();
    EXPECT_EQ(bdxtest::sha256File(t->finalPath()), shaOf[d.URL]) << d.URL;
  }
  EXPECT_TRUE(bdxtest::waitUntil([&] { return partialFiles(e.dl()).empty(); }, 10s))
      << ::testing::PrintToString(partialFiles(e.dl()));
}

// Whole cycles of what a user does, through the API of an in-process server:
// add, download, read digests and piece maps, rename, check links, change
// settings, clear and remove. After a warm-up the process holds no more
// threads or open files at the end of a cycle than before it, and
// LeakSanitizer finds nothing when the process ends.
TEST(EngineConcurrency, RepeatedCyclesLeaveNoThreadsFilesOrMemoryBehind) {
  bdxtest::Nginx nginx;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i)
    urls.push_back(nginx.serve("c" + std::to_string(i) + ".bin", bdxtest::randomData(300'000 + i * 1000, 40 + i)));
  Engine e({{"maxConcurrent", 4}, {"retryTimes", 0}});
  const int port = bdxtest::freePort();
  auto server = std::make_unique<bdx::ApiServer>(port, bdx::buildRoutes(e.m()));
  std::string err;
  ASSERT_TRUE(server->listen(err)) << err;
  server->serveInBackground();
  bdxtest::Api api(port);

  auto cycle = [&](int c) {
    json add = {{"urls", urls[0] + "\n" + urls[1] + "\n" + urls[2] + "\n" + urls[3]}, {"conns", 4}};
    ASSERT_EQ(api.postJSON("/api/add", add).json()["added"], 4);
    json tasks;
    ASSERT_TRUE(bdxtest::waitUntil([&] {
      tasks = api.status()["tasks"];
      for (const auto& t : tasks)
        if (t["status"] != "done") return false;
      return tasks.size() == 4;
    }, 60s)) << tasks.dump();
    const std::string a = tasks[0]["id"], b = tasks[1]["id"], d = tasks[3]["id"];
    EXPECT_EQ(api.postJSON("/api/hash", {{"id", a}}).status, 200);
    EXPECT_EQ(api.postJSON("/api/pieces", {{"id", a}, {"n", 100}}).status, 200);
    EXPECT_EQ(api.postJSON("/api/rename", {{"id", b}, {"name", "renamed-" + std::to_string(c) + ".bin"}}).status, 200);
    auto rc = api.postJSON("/api/recheck", {{"id", a}});
    EXPECT_EQ(rc.status, 200) << rc.body;
    EXPECT_EQ(api.postJSON("/api/settings", {{"speedLimitKB", c % 2 ? 0 : 100000}, {"userAgent", "c"}}).status, 200);
    EXPECT_EQ(api.get("/api/exportlinks").status, 200);
    EXPECT_EQ(api.postJSON("/api/removefiles", {{"id", d}}).status, 200);
    EXPECT_EQ(api.post("/api/clearcompleted").status, 200);
    ASSERT_TRUE(api.status()["tasks"].empty());
    for (const auto& f : fs::directory_iterator(e.dl())) fs::remove(f.path());
  };

  for (int c = 0; c < 2; ++c) cycle(c);
  // Runs end on their own threads a moment after their task is done.
  size_t threads = 0, files = 0;
  bdxtest::waitUntil([&] {
    size_t t = entriesIn("/proc/self/task"), f = entriesIn("/proc/self/fd");
    bool steady = t == threads && f == files;
    threads = t;
    files = f;
    return steady;
  }, 5s);
  for (int c = 2; c < 12; ++c) cycle(c);
  // The server keeps up to 4 idle workers for reuse, and whether a cycle
  // needed a second one at once is timing: a leak of one thread a cycle
  // still shows over ten cycles.
  constexpr size_t kKeptWorkers = 4;
  EXPECT_TRUE(bdxtest::waitUntil([&] { return entriesIn("/proc/self/task") < threads + kKeptWorkers; }, 10s))
      << entriesIn("/proc/self/task") << " threads, " << threads << " after the warm-up";
  // Idle connections a client keeps for reuse are few and bounded.
  EXPECT_TRUE(bdxtest::waitUntil([&] { return entriesIn("/proc/self/fd") <= files + 8; }, 10s))
      << entriesIn("/proc/self/fd") << " open files, " << files << " after the warm-up";
}
