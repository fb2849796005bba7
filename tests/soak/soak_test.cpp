// The soak: many downloads at once from a server that misbehaves at random
// (connections closed or reset mid-body, 5xx answers, stalls, slow trickles,
// bodies past their range, answers for another range), the process killed
// with SIGKILL at random moments and started again, and random pause, resume,
// priority and remove commands through the API all the while. Then the faults
// stop and the user resumes what is left: every task that was not removed must
// end "done" with a file whose SHA-256 equals its source, no partial file may
// remain, and the state file must have been valid every time it was read,
// between kills and after each of them.
//
//   BRINDLEX_SOAK_SECONDS  length of the phase with faults and kills (default 150)
//   BRINDLEX_SOAK_SEED     seed of every random choice (default: the clock; printed)
//
// Run it with scripts/soak.sh.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/settings.h"
#include "engine/state_file.h"
#include "support/fault_server.h"
#include "support/process.h"
#include "support/task_records.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Source {
  std::string url;
  std::string sha;
  int64_t size = 0;
};

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// Peak resident memory of a process so far, in KiB.
int64_t peakRSSKiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  return 0;
}

bool validState(const std::string& text) {
  if (!json::accept(text)) return false;
  bdx::stateFile st;
  st.settings = bdx::defaultSettings();
  return bdx::decodeState(text, st);
}

void sleepFor(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
}

}  // namespace

TEST(Soak, FaultsKillsAndCommands) {
  const uint32_t seed = static_cast<uint32_t>(envInt("BRINDLEX_SOAK_SEED", static_cast<int64_t>(std::time(nullptr))));
  const int64_t chaosSeconds = envInt("BRINDLEX_SOAK_SECONDS", 150);
  std::printf("soak: seed %u, %lld s of faults and kills\n", seed, static_cast<long long>(chaosSeconds));
  std::fflush(stdout);
  std::mt19937 rng(seed);

  // Sources from 64 KiB to 16 MiB, spread evenly over the sizes' logarithm; a
  // few served without ranges, some of those without a length too.
  FaultServer server(seed);
  std::vector<Source> pool;
  std::map<std::string, const Source*> byURL;
  for (int i = 0; i < 64; ++i) {
    const int64_t size = static_cast<int64_t>(std::exp(std::uniform_real_distribution<double>(
        std::log(64.0 * 1024), std::log(16.0 * 1024 * 1024))(rng)));
    const std::string data = randomData(static_cast<size_t>(size), seed + static_cast<uint32_t>(i));
    const bool ranges = i % 8 != 3;
    const bool length = ranges || i % 16 != 3;
    pool.push_back(Source{server.add("/files/file-" + std::to_string(i) + ".bin", data, ranges, length),
                          sha256Of(data), size});
  }
  for (const auto& s : pool) byURL[s.url] = &s;

  Instance inst;
  // A speed limit keeps transfers running across kills; the user changes it now and then.
  writeState(inst, json::array(),
             {{"maxConcurrent", 4}, {"retryTimes", 10}, {"retryIntervalSec", 1}, {"defaultConns", 8},
              {"speedLimitKB", 8192}});
  inst.start();
  server.setFaultRate(0.25);

  // The state file, read over and over while everything else goes on.
  std::atomic<bool> stopWatch{false};
  std::atomic<int64_t> stateReads{0};
  std::mutex badMu;
  std::vector<std::string> badStates;
  std::thread watcher([&] {
    while (!stopWatch) {
      std::string text = readFile(inst.stateFile());
      ++stateReads;
      if (!validState(text)) {
        std::lock_guard lk(badMu);
        badStates.push_back(text.substr(0, 300));
      }
      std::this_thread::sleep_for(15ms);
    }
  });

  // The user: adds links, pauses, resumes, changes priorities, removes.
  std::atomic<bool> stopDriver{false};
  std::mutex driverMu;
  std::set<std::string> removed;
  std::map<std::string, int64_t> commands;
  std::thread driver([&] {
    std::mt19937 r(seed ^ 0x9e3779b9u);
    size_t next = 0;
    auto add = [&](const std::string& url) {
      json body = {{"urls", url}, {"conns", static_cast<int>(r() % 16) + 1}};
      auto rep = inst.api().postJSON("/api/add", body);
      if (rep.status == 200 && rep.json()["added"] == 1) {
        std::lock_guard lk(driverMu);
        ++commands["add"];
      }
    };
    for (; next < 16; ++next) add(pool[next].url);
    while (!stopDriver) {
      sleepFor(std::chrono::milliseconds(100 + r() % 300), stopDriver);
      auto st = inst.api().get("/api/status");
      if (st.status != 200) continue;  // between a kill and the restart
      const json tasks = st.json()["tasks"];
      const int action = static_cast<int>(r() % 100);
      if (action < 12) {
        if (next < pool.size()) add(pool[next++].url);
        else add(pool[r() % pool.size()].url);  // the same link once more: a second task
        continue;
      }
      if (tasks.empty()) continue;
      const std::string id = tasks[r() % tasks.size()]["id"];
      std::string route;
      json body = {{"id", id}};
      if (action < 40) route = "/api/pause";
      else if (action < 70) route = "/api/resume";
      else if (action < 85) {
        route = "/api/priority";
        body["priority"] = static_cast<int>(r() % 3) - 1;
      } else if (action < 89) route = "/api/remove";
      else if (action < 91) route = "/api/removefiles";
      else if (action < 95) route = "/api/startall";
      else if (action < 97) route = "/api/pauseall";
      else {
        // The settings dialog: a speed limit on or off, more or fewer slots.
        static const int limits[] = {0, 4096, 16384};
        route = "/api/settings";
        body = {{"speedLimitKB", limits[r() % 3]}, {"maxConcurrent", static_cast<int>(r() % 5) + 2}};
      }
      if ((route == "/api/remove" || route == "/api/removefiles")) {
        std::lock_guard lk(driverMu);
        if (removed.size() * 8 > static_cast<size_t>(commands["add"])) continue;  // keep most of the work
      }
      auto rep = inst.api().postJSON(route, body);
      if (rep.status != 200) continue;
      std::lock_guard lk(driverMu);
      ++commands[route.substr(5)];
      if (route == "/api/remove" || route == "/api/removefiles") removed.insert(id);
    }
  });

  // Kills at random moments; after each, the state on disk must be whole and
  // every task it calls done must have its finished file in place.
  int kills = 0;
  int64_t peakKiB = 0;
  int64_t checkedAfterKill = 0;
  const auto chaosEnd = std::chrono::steady_clock::now() + std::chrono::seconds(chaosSeconds);
  std::atomic<bool> never{false};
  while (std::chrono::steady_clock::now() < chaosEnd) {
    sleepFor(std::chrono::milliseconds(2000 + rng() % 7000), never);
    ASSERT_TRUE(inst.process().running()) << "the process ended by itself:\n" << inst.process().err();
    peakKiB = std::max(peakKiB, peakRSSKiB(inst.process().pid()));
    inst.process().signal(SIGKILL);
    ASSERT_TRUE(inst.process().wait(20s));
    ++kills;
    const std::string text = readFile(inst.stateFile());
    ASSERT_TRUE(validState(text)) << text.substr(0, 500);
    const json saved = json::parse(text);
    for (const auto& t : saved["tasks"]) {
      if (t["status"] != "done") continue;
      const fs::path p = fs::path(t["dir"].get<std::string>()) / t["filename"].get<std::string>();
      ASSERT_TRUE(byURL.count(t["url"])) << t.dump();
      EXPECT_EQ(sha256File(p), byURL[t["url"]]->sha) << "after kill " << kills << ": " << t.dump();
      EXPECT_FALSE(fs::exists(p.string() + ".vtpart")) << p;
      ++checkedAfterKill;
    }
    inst.start();
    inst.api().post("/api/startall");  // what the user does after a restart
  }

  // The faults end; the user resumes whatever is paused or failed until all is done.
  server.setFaultRate(0);
  stopDriver = true;
  driver.join();
  inst.api().postJSON("/api/settings", {{"speedLimitKB", 0}, {"maxConcurrent", 6}});
  json tasks;
  const bool allDone = waitUntil(
      [&] {
        auto st = inst.api().get("/api/status");
        if (st.status != 200) return false;
        tasks = st.json()["tasks"];
        bool done = true;
        for (const auto& t : tasks) {
          if (t["status"] == "done") continue;
          done = false;
          if (t["status"] == "paused" || t["status"] == "failed") inst.api().postJSON("/api/retry", {{"id", t["id"]}});
        }
        return done;
      },
      300s);
  peakKiB = std::max(peakKiB, peakRSSKiB(inst.process().pid()));
  stopWatch = true;
  watcher.join();
  EXPECT_TRUE(allDone) << tasks.dump();
  ASSERT_TRUE(inst.process().running()) << inst.process().err();

  // Every surviving task: done, its bytes equal to its source, no partial file.
  int64_t bytesVerified = 0;
  std::set<fs::path> owned;
  for (const auto& t : tasks) {
    SCOPED_TRACE(t.dump());
    EXPECT_EQ(t["status"], "done");
    EXPECT_EQ(removed.count(t["id"]), 0u) << "a removed task came back";
    ASSERT_TRUE(t.contains("path"));
    const fs::path p = t["path"].get<std::string>();
    owned.insert(p);
    ASSERT_TRUE(byURL.count(t["url"]));
    const Source& src = *byURL[t["url"]];
    EXPECT_EQ(sha256File(p), src.sha);
    EXPECT_FALSE(fs::exists(p.string() + ".vtpart"));
    bytesVerified += src.size;
  }
  std::vector<std::string> partials, others;
  for (const auto& e : fs::directory_iterator(inst.downloads())) {
    if (e.path().extension() == ".vtpart") partials.push_back(e.path().filename());
    else if (!owned.count(e.path())) others.push_back(e.path().filename());
  }
  EXPECT_TRUE(partials.empty()) << "partial files left behind: " << ::testing::PrintToString(partials);
  {
    std::lock_guard lk(badMu);
    EXPECT_TRUE(badStates.empty()) << badStates.size() << " invalid reads, the first: " << badStates.front();
  }

  std::ostringstream faults;
  for (const auto& [kind, n] : server.faultCounts()) faults << " " << kind << "=" << n;
  std::ostringstream cmds;
  for (const auto& [name, n] : commands) cmds << " " << name << "=" << n;
  std::printf(
      "soak figures: seed %u | %lld s of faults | %lld requests served, %lld faults injected (%s ) | "
      "%d kills survived | commands:%s | %zu tasks verified, %lld bytes verified by SHA-256, "
      "%lld done files re-checked after kills | %lld state-file reads, all valid | "
      "peak RSS %lld KiB | files of removed tasks kept: %zu\n",
      seed, static_cast<long long>(chaosSeconds), static_cast<long long>(server.requests()),
      static_cast<long long>(server.faults()), faults.str().c_str(), kills, cmds.str().c_str(), tasks.size(),
      static_cast<long long>(bytesVerified), static_cast<long long>(checkedAfterKill),
      static_cast<long long>(stateReads.load()), static_cast<long long>(peakKiB), others.size());
  std::fflush(stdout);
}
