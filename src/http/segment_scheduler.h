// Who fetches which bytes of a segmented download, while it runs.
//
// The plan made at the probe is only a start: a connection that finishes its
// segment takes the second half of the largest remainder still being fetched
// (work stealing), and a connection that runs far below the others for
// seconds has its remainder split, and is stopped when it stays that slow, so
// a fresh connection can fetch what it held. Slowness belongs to a path (one
// congested route, one slow edge node), not to the bytes, so a new request
// for the same bytes usually goes at the others' speed.
//
// The task's segment list stays what the state file holds: ordered, without
// gaps, each with its Done count. A split shortens one segment and inserts the
// rest right after it, so the list may grow beyond the number of connections;
// finished neighbours are joined again when nobody holds them. A segment is
// known by its Start, which no split changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "base/result.h"
#include "engine/task.h"
#include "http/http_client.h"
#include "http/segment_plan.h"

namespace bdx {

using SteadyClock = std::chrono::steady_clock;

// One connection's hold on a segment: it fetches [pos, end].
class Lane {
 public:
  explicit Lane(int64_t start) : start(start) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const int64_t start;  // the segment's Start: its key in the task's list

  // Claims up to n bytes at the lane's position and returns how many of them
  // belong to it; fewer (down to 0) once the lane reaches its end, which a
  // split may have moved closer.
  size_t claim(size_t n);
  // The connection stopped its request short at the lane's new end: the next
  // request goes out on a fresh connection, whose speed is yet unknown.
  void markCut() { cut_.store(true, std::memory_order_relaxed); }
  bool cut() const { return cut_.load(std::memory_order_relaxed); }
  // Sets where the next attempt starts and ends (the segment's own view).
  void restartAt(int64_t pos, int64_t end);
  // Whether every byte up to the end has been claimed.
  bool reachedEnd() const;
  // Ends when the task is stopped or the scheduler drops this lane.
  std::stop_token token() const { return stop_.get_token(); }
  // The scheduler stopped this connection: its bytes go to another one.
  bool dropped() const;

 private:
  friend class SegmentScheduler;
  struct Forward {
    Lane* lane;
    void operator()() const noexcept { lane->stop_.request_stop(); }
  };

  mutable std::mutex mu_;  // a leaf lock: pos_, end_, received_
  int64_t pos_ = 0;
  int64_t end_ = -1;
  int64_t received_ = 0;
  std::stop_source stop_;
  std::optional<std::stop_callback<Forward>> link_;

  std::atomic<bool> droppedFlag_{false};
  std::atomic<bool> cut_{false};
  // The scheduler's own bookkeeping, under its lock.
  SteadyClock::time_point began_;
  std::deque<std::pair<SteadyClock::time_point, int64_t>> samples_;
  // The last look before the first byte arrived: the lane is judged only
  // from there on, as a slow first answer says nothing about the path.
  std::optional<SteadyClock::time_point> receivingSince_;
  std::optional<SteadyClock::time_point> lagSince_;
  std::optional<SteadyClock::time_point> splitAt_;
};

using LanePtr = std::shared_ptr<Lane>;

// When the scheduler splits and stops connections.
struct LanePolicy {
  int64_t minPiece = 256 * 1024;  // no split leaves a piece smaller than this...
  // ...unless the remainder's own connection would still need `worthSplitting`
  // for it: a slow connection's last few hundred KiB can take seconds, while
  // a fast one fetches them in a blink. Never below `minTimedPiece`.
  int64_t minTimedPiece = 64 * 1024;
  double worthSplitting = 0.5;
  size_t maxSegments = 256;       // the list grows no further
  std::chrono::milliseconds judgeAfter{1000};  // a lane's speed counts from this age on
  double farBelow = 4;                          // lagging: below the median divided by this
  std::chrono::milliseconds slowFor{3000};      // lagging this long: split; as long again: stop
  std::chrono::milliseconds window{2000};       // speeds are measured over this much time
  double endgameSeconds = 1.0;  // with spare connections, a lagging lane that needs longer is stopped
};

class SegmentScheduler {
 public:

  // `canSplit`: the server answers ranges and the size is known.
  SegmentScheduler(TaskPtr t, int64_t conns, bool canSplit, std::stop_token stop, LanePolicy p = {});

  // Work for a free connection: the first segment nobody holds, else a part
  // of the largest remainder being fetched, the one that would take longest
  // at its connection's speed. The free connection takes the second half, or,
  // when both speeds are known (`mySpeed`: what this connection managed on
  // its last lane, bytes per second), the share that lets both end together.
  // Empty when there is nothing to hand out now, or after fail().
  LanePtr next(SteadyClock::time_point now = SteadyClock::now(), double mySpeed = 0);
  // The connection let go of its lane: finished, failed or dropped. Returns
  // the lane's speed (bytes per second; 0 when too little to tell).
  double release(const LanePtr& lane, SteadyClock::time_point now = SteadyClock::now());
  // No more work is handed out: the run is failing.
  void fail();
  bool failed() const;
  // Points the lane at what its segment still lacks before an attempt; with
  // `fromZero` the segment starts over (a server without ranges sends the
  // whole file). False when the segment is gone.
  bool prepareAttempt(Lane& lane, bool fromZero);
  // A look at the running lanes (about four times a second): splits or drops
  // those that lag far behind the others. Nothing happens under a speed limit,
  // where the limit and not the path sets the pace.
  void tick(SteadyClock::time_point now, bool speedLimited);
  // Segments that are neither complete nor held.
  size_t waiting() const;
  size_t held() const;
  int64_t conns() const { return conns_; }
  bool canSplit() const { return canSplit_; }

 private:
  LanePtr takeLocked(Segment& s, SteadyClock::time_point now);
  // Splits the lane's remainder in two and returns the new segment's Start,
  // or nothing when the remainder is too small or the list too long.
  // `share` is the part of the remainder the new segment gets (0..1); no
  // piece gets smaller than `floor` bytes (0: the policy's minPiece).
  std::optional<int64_t> splitLocked(Lane& l, double share = 0.5, int64_t floor = 0);
  double lifetimeSpeed(Lane& l, SteadyClock::time_point now) const;  // lane's lock held
  void joinFinishedLocked();
  double speedOf(Lane& l, SteadyClock::time_point now) const;
  size_t waitingLocked() const;

  TaskPtr t_;
  const int64_t conns_;
  const bool canSplit_;
  std::stop_token stop_;
  const LanePolicy p_;
  mutable std::mutex mu_;  // before the task's lock, before a lane's
  std::map<int64_t, LanePtr> held_;
  // Without splitting each segment is fetched once per run: one of unknown
  // size is never "complete" by its counts.
  std::set<int64_t> handedOut_;
  std::deque<double> finishedSpeeds_;  // bytes per second of lanes that ended
  bool failed_ = false;
};

// Runs connections for the scheduler's work, never more than its conns()
// at once, each taking lanes until none is left; `fetch` downloads one lane
// with its attempts, on the connection the thread's previous lane left open
// when it can. Returns the first error of a lane that was not dropped.
Error runLanes(SegmentScheduler& sched, std::stop_token stop,
               const std::function<Error(const LanePtr&, HttpConnection&)>& fetch,
               const std::function<bool()>& speedLimited);

}  // namespace bdx
