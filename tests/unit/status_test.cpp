// The status view: per-task figures, totals, counts and omitted keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "api/status.h"
#include "app/engine_setup.h"
#include "engine/manager.h"
#include "base/strutil.h"
#include "support/temp_dir.h"

using namespace bdx;
using bdxtest::TempDir;
using bdxtest::writeFile;

TEST(Status, ViewOfSeveralTasks) {
  TempDir d;
  ::setenv("HOME", d.str().c_str(), 1);
  writeFile(d / "valtrune-state.json",
            R"({"settings":{"downloadDir":")" + (d / "dl").string() + R"(","ghAccel":true},"tasks":[
      {"id":"000000000001","url":"https://github.com/o/r/a.zip","filename":"a.zip","dir":"/x","total":1000,"conns":4,
       "segments":[{"start":0,"end":999,"done":400}],"status":"paused","createdAt":5,"priority":1},
      {"id":"000000000002","url":"http://h/dir/lecture%2002.mp4?x=1","filename":"","dir":"/x","total":-1,"status":"failed","err":"boom","retries":2},
      {"id":"000000000003","kind":"bt","url":"magnet:?xt=urn:btih:x","filename":"t","dir":"/x","total":100,"status":"done","uploaded":77,"seedStopped":true},
      {"id":"000000000004","url":"http://h/c","filename":"c","dir":"/x","total":10,"segments":[{"start":0,"end":9,"done":10}],"status":"done"}]})");
  auto m = openManager(d.str());
  auto t1 = m->getTask("000000000001");
  {
    std::lock_guard lk(t1->mu);
    t1->data.Status = status::Downloading;
    t1->speed = 250;
  }
  // More bytes counted than the size (loading would not let a file say so).
  m->getTask("000000000004")->data.Segments[0].Done = 20;
  auto t3 = m->getTask("000000000003");
  {
    std::lock_guard lk(t3->mu);
    t3->uploadSpeed = 40;
    t3->peers = 3;
  }
  ojson s = ojson::parse(statusJSON(snapshotStatus(*m)));
  EXPECT_EQ(s["version"], "Brindlex v2.0.8");
  EXPECT_EQ(s["totalSpeed"], 250);
  EXPECT_EQ(s["totalUpload"], 40);
  EXPECT_EQ(s["counts"].dump(), R"({"done":2,"downloading":1,"failed":1})");
  EXPECT_EQ(s["downloadDir"], (d / "dl").string());
  EXPECT_EQ(s["settings"]["autostart"], false);
  ASSERT_EQ(s["tasks"].size(), 4u);

  const auto& a = s["tasks"][0];
  EXPECT_EQ(a["kind"], "http");
  EXPECT_EQ(a["eta"], 2);  // (1000 - 400) / 250, truncated
  EXPECT_EQ(a["percent"], 40.0);
  EXPECT_EQ(a["accel"], true);
  EXPECT_EQ(a["path"], "/x/a.zip");
  EXPECT_FALSE(a.contains("err"));
  EXPECT_EQ(a["blocks"].size(), 16u);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "url", "filename", "status", "total", "downloaded", "percent",
                                            "speed", "eta", "blocks", "accel", "path", "conns", "peers", "retry",
                                            "seedStopped", "uploadSpeed", "uploaded", "createdAt", "priority",
                                            "retryMax", "retryIn", "queuePos", "stalled", "resumable"}));

  const auto& b = s["tasks"][1];
  EXPECT_EQ(b["err"], "boom");
  EXPECT_EQ(b["name"], "lecture 02.mp4");  // from the link, decoded, until the probe names the file
  EXPECT_FALSE(a.contains("name"));
  EXPECT_FALSE(b.contains("path"));
  EXPECT_EQ(b["percent"], 0.0);
  EXPECT_EQ(b["eta"], -1);
  EXPECT_EQ(b["retry"], 2);
  EXPECT_EQ(b["accel"], false);

  const auto& c = s["tasks"][2];
  EXPECT_EQ(c["kind"], "bt");
  EXPECT_EQ(c["peers"], 3);
  EXPECT_EQ(c["uploaded"], 77);
  EXPECT_EQ(c["seedStopped"], true);
  EXPECT_EQ(s["tasks"][3]["percent"], 200.0);  // not clamped

  std::vector<std::string> top;
  for (auto it = s.begin(); it != s.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"version", "platform", "settings", "totalSpeed", "totalUpload", "counts", "tasks",
                                           "downloadDir", "defaultStatus"}));
}

// Why a task waits: its place in the queue, the coming retry, no data.
TEST(Status, QueuePlacesRetriesAndStalls) {
  TempDir d;
  ::setenv("HOME", d.str().c_str(), 1);
  std::string tasks;
  const char* prios[] = {"0", "1", "0", "1", "-1"};
  for (int i = 0; i < 5; ++i)
    tasks += std::string(i ? "," : "") + R"({"id":"00000000000)" + std::to_string(i + 1) +
             R"(","url":"http://h/f","status":"paused","total":-1,"priority":)" + prios[i] + "}";
  writeFile(d / "valtrune-state.json", R"({"settings":{"downloadDir":")" + (d / "dl").string() +
                                           R"(","retryTimes":3},"tasks":[)" + tasks + "]}");
  auto m = openManager(d.str());
  for (int i = 1; i <= 4; ++i) m->getTask("00000000000" + std::to_string(i))->setStatus(status::Queued);
  auto t5 = m->getTask("000000000005");
  {
    std::lock_guard lk(t5->mu);
    t5->data.Status = status::Retrying;
    t5->data.Retries = 2;
    t5->data.Err = "boom";
    t5->retryAtMs = unixNowNanos() / 1'000'000 + 100'500;
  }
  const int64_t before = unixNowNanos() / 1'000'000;
  ojson s = ojson::parse(statusJSON(snapshotStatus(*m)));
  const int64_t after = unixNowNanos() / 1'000'000;
  auto pos = [&](int i) { return s["tasks"][i]["queuePos"].get<int>(); };
  // High priority first, then the list's order; the scheduler's order.
  EXPECT_EQ(pos(1), 1);
  EXPECT_EQ(pos(3), 2);
  EXPECT_EQ(pos(0), 3);
  EXPECT_EQ(pos(2), 4);
  EXPECT_EQ(pos(4), 0);
  const auto& r = s["tasks"][4];
  EXPECT_EQ(r["retry"], 2);
  EXPECT_EQ(r["retryMax"], 3);
  // Whole seconds left, rounded up, at the moment of the snapshot.
  const int64_t at = t5->retryAtMs;
  EXPECT_GE(r["retryIn"].get<int64_t>(), (at - after + 999) / 1000);
  EXPECT_LE(r["retryIn"].get<int64_t>(), (at - before + 999) / 1000);
  EXPECT_EQ(s["tasks"][0]["retryIn"], -1);
  EXPECT_EQ(s["tasks"][0]["stalled"], false);

  auto t1 = m->getTask("000000000001");
  t1->setStatus(status::Downloading);
  for (int i = 0; i < 30; ++i) m->scheduler().sampleTick();
  s = ojson::parse(statusJSON(snapshotStatus(*m)));
  EXPECT_EQ(s["tasks"][0]["stalled"], true);
  EXPECT_EQ(s["tasks"][0]["queuePos"], 0);
  t1->setStatus(status::Paused);
}

TEST(Status, EmptyAndRecentPolls) {
  TempDir d;
  ::setenv("HOME", d.str().c_str(), 1);
  writeFile(d / "valtrune-state.json", R"({"settings":{"downloadDir":")" + (d / "dl").string() + R"("}})");
  auto m = openManager(d.str());
  std::string text = statusJSON(snapshotStatus(*m));
  EXPECT_NE(text.find(R"("totalSpeed":0,"totalUpload":0,"counts":{},"tasks":[])"), std::string::npos) << text;

  lastWebPollNano = 0;
  EXPECT_FALSE(webUIRecentlyActive());
  lastWebPollNano = unixNowNanos();
  EXPECT_TRUE(webUIRecentlyActive());
  lastWebPollNano = unixNowNanos() - 4'100'000'000LL;
  EXPECT_FALSE(webUIRecentlyActive());
}
