// Which connection fetches which bytes: stealing, splitting a lagging
// connection, stopping one that stays useless, and the plan staying sound.
#include <gtest/gtest.h>

#include "http/segment_scheduler.h"

using namespace bdx;
using namespace std::chrono_literals;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

TaskPtr taskWith(std::vector<Segment> segs, int64_t total) {
  taskData d;
  d.ID = "000000000001";
  d.Total = total;
  d.RangeOK = true;
  d.Segments = std::move(segs);
  return std::make_shared<Task>(std::move(d));
}

std::vector<Segment> segsOf(const TaskPtr& t) {
  std::lock_guard lk(t->mu);
  return t->data.Segments;
}

// What a connection does with n bytes: claims them, and the writer counts them.
void receive(const TaskPtr& t, Lane& lane, int64_t n) {
  const auto got = static_cast<int64_t>(lane.claim(static_cast<size_t>(n)));
  std::lock_guard lk(t->mu);
  segmentAt(t->data.Segments, lane.start)->Done += got;
}

void expectSound(const std::vector<Segment>& segs, int64_t total) {
  int64_t next = 0;
  for (const auto& s : segs) {
    EXPECT_EQ(s.Start, next);
    EXPECT_GE(s.End, s.Start);
    EXPECT_LE(s.Done, s.End - s.Start + 1);
    next = s.End + 1;
  }
  EXPECT_EQ(next, total);
}

}  // namespace

TEST(SegmentScheduler, FreeConnectionsTakeOpenSegmentsThenHalfTheLargestRemainder) {
  auto t = taskWith({{0, 4 * MiB - 1, 0}, {4 * MiB, 8 * MiB - 1, MiB}}, 8 * MiB);
  std::stop_source stop;
  SegmentScheduler s(t, 4, true, stop.get_token());
  auto a = s.next();
  auto b = s.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->start, 0);
  EXPECT_EQ(b->start, 4 * MiB);
  receive(t, *a, MiB);
  // a has 3 MiB left, b 3 MiB - 0: the first largest is a's; the stealer gets
  // the second half of what a has not claimed yet.
  auto c = s.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start, MiB + (3 * MiB) / 2);
  auto segs = segsOf(t);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].End, c->start - 1);
  EXPECT_EQ(segs[1].Start, c->start);
  expectSound(segs, 8 * MiB);
  // The victim's connection stops at its new end.
  receive(t, *a, 2 * MiB);
  EXPECT_TRUE(a->reachedEnd());
  EXPECT_EQ(segsOf(t)[0].Done, c->start);
  EXPECT_EQ(s.waiting(), 0u);
}

TEST(SegmentScheduler, RemaindersBelowTwoPiecesAreNotSplit) {
  auto t = taskWith({{0, 512 * KiB - 1, 0}}, 512 * KiB);
  std::stop_source stop;
  SegmentScheduler s(t, 4, true, stop.get_token());
  auto a = s.next();
  ASSERT_TRUE(a);
  EXPECT_TRUE(s.next());  // exactly two pieces of 256 KiB
  EXPECT_FALSE(s.next());
  receive(t, *a, KiB);
  EXPECT_FALSE(s.next());
  // Without ranges nothing is ever split, and a segment is handed out once.
  auto u = taskWith({{0, -1, 0}}, -1);
  SegmentScheduler one(u, 4, false, stop.get_token());
  auto only = one.next();
  ASSERT_TRUE(only);
  one.release(only);
  EXPECT_FALSE(one.next());
}

// Below two pieces a remainder is split only while its own connection would
// still need long for it: a slow connection's last few hundred KiB can hold
// the whole download for seconds, a fast one's take a blink.
TEST(SegmentScheduler, ASlowConnectionsLastBytesAreSplitByTheTimeTheyNeed) {
  std::stop_source stop;
  const auto t0 = SteadyClock::now();
  {
    auto t = taskWith({{0, 448 * KiB - 1, 0}}, 448 * KiB);
    SegmentScheduler s(t, 2, true, stop.get_token());
    auto slow = s.next(t0);
    ASSERT_TRUE(slow);
    receive(t, *slow, 16 * KiB);  // 16 KiB/s: 432 KiB left would take 27 s
    auto fast = s.next(t0 + 1s, 10.0 * MiB);
    ASSERT_TRUE(fast);
    // The fast connection takes all but the smallest timed piece.
    EXPECT_EQ(fast->start, 16 * KiB + 64 * KiB);
    receive(t, *slow, 64 * KiB);
    EXPECT_TRUE(slow->reachedEnd());
    expectSound(segsOf(t), 448 * KiB);
  }
  {
    auto t = taskWith({{0, 2 * MiB - 1, 0}}, 2 * MiB);
    SegmentScheduler s(t, 2, true, stop.get_token());
    auto quick = s.next(t0);
    ASSERT_TRUE(quick);
    receive(t, *quick, 2 * MiB - 400 * KiB);  // 400 KiB left at 1.6 MiB/s: a quarter second
    EXPECT_FALSE(s.next(t0 + 1s, 10.0 * MiB));
    EXPECT_EQ(segsOf(t).size(), 1u);
  }
}

TEST(SegmentScheduler, ALaggingConnectionIsSplitThenStopped) {
  auto t = taskWith({{0, 16 * MiB - 1, 0}, {16 * MiB, 32 * MiB - 1, 0}, {32 * MiB, 48 * MiB - 1, 0}}, 48 * MiB);
  std::stop_source stop;
  SegmentScheduler s(t, 3, true, stop.get_token());
  auto t0 = SteadyClock::now();
  auto fast1 = s.next(t0), fast2 = s.next(t0), slow = s.next(t0);
  ASSERT_TRUE(fast1 && fast2 && slow);
  bool split = false, dropped = false;
  for (int tick = 1; tick <= 40 && !dropped; ++tick) {
    auto now = t0 + tick * 250ms;
    receive(t, *fast1, 256 * KiB);
    receive(t, *fast2, 256 * KiB);
    receive(t, *slow, KiB);
    s.tick(now, false);
    if (!split && segsOf(t).size() == 4) {
      split = true;
      // Not before it lagged for the whole slow period, after the first judged second.
      EXPECT_GE(now - t0, 4s);
      EXPECT_EQ(s.waiting(), 1u);
    }
    dropped = slow->dropped();
    if (dropped) {
      EXPECT_GE(now - t0, 7s);
    }
  }
  EXPECT_TRUE(split);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(slow->token().stop_requested());
  EXPECT_FALSE(fast1->dropped());
  // Its bytes go to the next free connection, from where it stopped.
  s.release(slow);
  auto again = s.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start, 32 * MiB);
  expectSound(segsOf(t), 48 * MiB);
}

TEST(SegmentScheduler, UnderASpeedLimitNobodyIsJudged) {
  auto t = taskWith({{0, 16 * MiB - 1, 0}, {16 * MiB, 32 * MiB - 1, 0}}, 32 * MiB);
  std::stop_source stop;
  SegmentScheduler s(t, 2, true, stop.get_token());
  auto t0 = SteadyClock::now();
  auto a = s.next(t0), b = s.next(t0);
  for (int tick = 1; tick <= 40; ++tick) {
    receive(t, *a, 256 * KiB);
    receive(t, *b, KiB);
    s.tick(t0 + tick * 250ms, true);
  }
  EXPECT_EQ(segsOf(t).size(), 2u);
  EXPECT_FALSE(b->dropped());
}

TEST(SegmentScheduler, WithAConnectionToSpareALaggingOneIsStoppedAtOnce) {
  auto t = taskWith({{0, 4 * MiB - 1, 0}, {4 * MiB, 8 * MiB - 1, 0}}, 8 * MiB);
  std::stop_source stop;
  SegmentScheduler s(t, 2, true, stop.get_token());
  auto t0 = SteadyClock::now();
  auto fast = s.next(t0), slow = s.next(t0);
  receive(t, *slow, 4 * KiB);
  receive(t, *fast, 4 * MiB);  // finished within the first half second
  s.release(fast, t0 + 500ms);
  // It stole down to the smallest pieces it could.
  while (auto more = s.next(t0 + 500ms)) {
    receive(t, *more, 4 * MiB);
    s.release(more, t0 + 600ms);
  }
  EXPECT_GT(segsOf(t).size(), 2u);
  s.tick(t0 + 750ms, false);
  EXPECT_FALSE(slow->dropped());  // not judged before a second has passed
  s.tick(t0 + 1000ms, false);
  EXPECT_TRUE(slow->dropped());
  s.release(slow, t0 + 1100ms);
  // Its segment, joined to the finished one before it, continues where it stopped.
  auto taker = s.next(t0 + 1100ms);
  ASSERT_TRUE(taker);
  EXPECT_EQ(taker->start, 0);
  EXPECT_EQ(segsOf(t)[0].Done, 4 * MiB + 4 * KiB);
  receive(t, *taker, 8 * MiB);
  s.release(taker);
  // Finished neighbours are joined back down to the connection count.
  auto segs = segsOf(t);
  EXPECT_LE(segs.size(), 2u);
  expectSound(segs, 8 * MiB);
  for (const auto& seg : segs) EXPECT_TRUE(seg.complete());
}

TEST(SegmentScheduler, StoppingTheTaskStopsEveryLane) {
  auto t = taskWith({{0, MiB - 1, 0}}, MiB);
  std::stop_source stop;
  SegmentScheduler s(t, 1, true, stop.get_token());
  auto a = s.next();
  ASSERT_TRUE(a);
  stop.request_stop();
  EXPECT_TRUE(a->token().stop_requested());
  EXPECT_FALSE(a->dropped());
  EXPECT_FALSE(s.next());
}
