// The engine's parts on their own: the store's one rule for names, the
// segment plan and writer, the thread registry, and a Manager that stops
// every run it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/manager.h"
#include "engine/state_file.h"
#include "engine/thread_registry.h"
#include "http/segment_plan.h"
#include "http/file_hasher.h"
#include "http/file_writer.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

using namespace bdx;
using namespace std::chrono_literals;
using bdxtest::TempDir;

namespace {

TaskPtr taskIn(const std::string& id, const std::string& dir, const std::string& name) {
  taskData d;
  d.ID = id;
  d.Dir = dir;
  d.Filename = name;
  d.Status = status::Paused;
  return std::make_shared<Task>(d);
}

}  // namespace

// However a folder is spelled, it is one folder: a second task there never
// gets a name another task has (it would share that task's partial file).
TEST(TaskStore, NamesAreUniquePerFolderHoweverTheFolderIsSpelled) {
  TempDir d;
  const std::string dir = (d / "dl").string();
  TaskStore store;
  auto first = taskIn("a", dir, "f.bin");
  store.append(first);
  EXPECT_FALSE(store.nameUsedByOther(first, dir, "f.bin"));  // a task never collides with itself
  const struct {
    std::string spelling;
    bool same;
  } cases[] = {{dir, true},          {dir + "/", true},     {dir + "/./", true},
               {dir + "/x/..", true}, {dir + "2", false},   {(d / "other").string(), false}};
  for (const auto& c : cases) {
    auto second = taskIn("b", c.spelling, "f.bin");
    store.append(second);
    EXPECT_EQ(store.nameUsedByOther(second, c.spelling, "f.bin"), c.same) << c.spelling;
    const std::string got = store.freeName(second, second->snapshot(), "f.bin");
    EXPECT_EQ(got, c.same ? "f (1).bin" : "f.bin") << c.spelling;
    store.detach("b");
  }
}

TEST(SegmentPlan, CutsKnownSizesIntoEqualRangesUpToTheCap) {
  const struct {
    int64_t size;
    bool ranges;
    int64_t conns;
    std::vector<Segment> want;
  } cases[] = {
      {100, true, 4, {{0, 24, 0}, {25, 49, 0}, {50, 74, 0}, {75, 99, 0}}},
      {10, true, 3, {{0, 2, 0}, {3, 5, 0}, {6, 9, 0}}},  // the last takes the remainder
      {2, true, 16, {{0, 0, 0}, {1, 1, 0}}},             // never more ranges than bytes
      {100, false, 8, {{0, 99, 0}}},                      // no ranges: one stream
      {-1, true, 8, {{0, -1, 0}}},                        // unknown size: one open range
      {0, true, 8, {{0, -1, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(planSegments(c.size, c.ranges, c.conns), c.want) << c.size;
  EXPECT_EQ(planSegments(1 << 20, true, 1000).size(), static_cast<size_t>(kMaxConns));
  EXPECT_EQ(planSegments(1 << 20, true, 0).size(), 1u);
}

// Each connection writes its own bytes, one at a time: small pieces are
// gathered, a large one goes straight to the file, under a speed limit each
// piece is written at once; a piece is counted into its segment only once
// written, and the gap-free length from the file's start is reported.
TEST(FileWriter, CountsOnlyWhatReachedTheFile) {
  TempDir d;
  platform::RandomAccessFile f;
  std::string err;
  ASSERT_TRUE(f.create((d / "x.part").string(), err)) << err;
  taskData rec;
  rec.Segments = {{0, 999999, 0}, {1000000, 1999999, 0}};
  auto t = std::make_shared<Task>(rec);
  int writes = 0;
  int64_t onDisk = -1;
  FileWriter w(t, f, [&] { ++writes; }, [&](int64_t n) { onDisk = n; });
  bool limited = false;
  SegmentWriter second(w, 1000000, 1000000, [&] { return limited; });
  const std::string small(1000, 's');
  ASSERT_TRUE(second.add(small.data(), small.size()));
  EXPECT_EQ(t->snapshot().Segments[1].Done, 0);  // gathered, not yet written
  ASSERT_TRUE(second.flush());
  EXPECT_EQ(t->snapshot().Segments[1].Done, 1000);
  EXPECT_EQ(onDisk, 0);  // nothing from the start yet
  const std::string big(SegmentWriter::kBatch, 'b');
  ASSERT_TRUE(second.add(big.data(), big.size()));
  EXPECT_EQ(t->snapshot().Segments[1].Done, 1000 + static_cast<int64_t>(big.size()));
  limited = true;
  ASSERT_TRUE(second.add(small.data(), 10));
  EXPECT_EQ(t->snapshot().Segments[1].Done, 1010 + static_cast<int64_t>(big.size()));
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(second.position(), 1000000 + 1010 + static_cast<int64_t>(big.size()));

  SegmentWriter first(w, 0, 0, [] { return false; });
  const std::string head(1000000, 'h');
  ASSERT_TRUE(first.add(head.data(), head.size()));
  // The first segment is complete: the gap-free part runs on into the second.
  EXPECT_EQ(onDisk, 1000000 + 1010 + static_cast<int64_t>(big.size()));
  const std::string file = bdxtest::readFile(d / "x.part");
  EXPECT_EQ(file.substr(0, 1000000), head);
  EXPECT_EQ(file.substr(1000000, 1000), small);

  // A plan that changed under the writer (the task was probed again) is an
  // error, never bytes counted for another segment.
  {
    std::lock_guard lk(t->mu);
    t->data.Segments.resize(1);
  }
  EXPECT_FALSE(second.add(big.data(), big.size()));
  EXPECT_EQ(second.error(), "分段计划已改变");
  ASSERT_TRUE(first.add(small.data(), 10));
  EXPECT_FALSE(first.flush());  // and every write after it fails too
}

// The digest of a file written out of order equals the digest of its bytes.
TEST(FileHasher, FollowsTheGapFreeStartOfTheFile) {
  TempDir d;
  platform::RandomAccessFile f;
  std::string err;
  ASSERT_TRUE(f.create((d / "x.part").string(), err)) << err;
  const std::string data = bdxtest::randomData(3'000'123, 7);
  FileHasher h(f, {platform::DigestAlgo::SHA256, platform::DigestAlgo::MD5});
  ASSERT_TRUE(f.writeAt(data.data() + 2'000'000, data.size() - 2'000'000, 2'000'000, err));
  ASSERT_TRUE(f.writeAt(data.data(), 1'000'000, 0, err));
  h.advance(1'000'000);
  ASSERT_TRUE(f.writeAt(data.data() + 1'000'000, 1'000'000, 1'000'000, err));
  auto r = h.finish(static_cast<int64_t>(data.size()), {});
  ASSERT_TRUE(r.ok()) << *r.err;
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0], bdxtest::sha256Of(data));
  platform::Digest md5(platform::DigestAlgo::MD5);
  md5.update(data.data(), data.size());
  EXPECT_EQ(r.value[1], md5.finishHex());
}

TEST(ThreadRegistry, JoinsEveryThreadAndRefusesNewOnesOnceClosed) {
  ThreadRegistry reg;
  std::atomic<int> ended{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(reg.spawn([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  // A thread may start another while the registry is open.
  ASSERT_TRUE(reg.spawn([&] { reg.spawn([&] { ++ended; }); }));
  reg.close();
  EXPECT_FALSE(reg.spawn([&] { ++ended; }));
  release = true;
  reg.join();
  EXPECT_GE(ended.load(), 20);
  EXPECT_LE(ended.load(), 21);
  EXPECT_EQ(reg.size(), 0u);
}

namespace {

// A runner whose runs last until they are stopped.
class HoldingRunner : public HttpTasks {
 public:
  void run(std::stop_token stop, const TaskPtr&) override {
    {
      std::lock_guard lk(mu);
      ++running;
    }
    cv.notify_all();
    std::mutex m;
    std::condition_variable_any wait;
    std::unique_lock lk(m);
    wait.wait(lk, stop, [] { return false; });
    std::lock_guard g(mu);
    --running;
    ++ended;
  }
  Error probe(std::stop_token, const TaskPtr&) override { return std::nullopt; }
  Result<int64_t> remoteSize(std::stop_token, const taskData&) override { return {-1, std::nullopt}; }
  bool waitRunning(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return running == n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int ended = 0;
};

}  // namespace

// stop() ends every run and returns only once their threads are gone; the
// tasks keep their status, which the next start reads as paused, and nothing
// starts afterwards.
TEST(ManagerStop, EndsEveryRunAndSavesTheirProgress) {
  TempDir d;
  bdxtest::writeFile(d / "valtrune-state.json",
                     R"({"settings":{"downloadDir":")" + (d / "dl").string() + R"(","maxConcurrent":6}})");
  HoldingRunner* runner = nullptr;
  auto m = Manager::NewManager(d.str(), [&](const EngineParts&) {
    Runners r;
    auto h = std::make_unique<HoldingRunner>();
    runner = h.get();
    r.http = std::move(h);
    return r;
  });
  m->start();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(m->AddTask("http://127.0.0.1:9/f" + std::to_string(i), "", 1).ok());
  ASSERT_TRUE(runner->waitRunning(6));
  m->stop();
  EXPECT_EQ(runner->running, 0);
  EXPECT_EQ(runner->ended, 6);
  m->pump();
  EXPECT_EQ(runner->ended, 6);  // nothing started after the stop
  m.reset();

  stateFile st;
  ASSERT_TRUE(decodeState(bdxtest::readFile(d / "valtrune-state.json"), st));
  ASSERT_EQ(st.tasks.size(), 8u);
  int downloading = 0;
  for (const auto& t : st.tasks) downloading += t.Status == status::Downloading;
  EXPECT_EQ(downloading, 6);
  auto again = Manager::NewManager(d.str(), {});
  for (const auto& t : again->tasksInOrder()) EXPECT_EQ(t->getStatus(), status::Paused);
}
