/*
 * Shares one task's segments among connection threads and rebalances them while they run. runLanes
 * starts workers; each asks SegmentScheduler::next for a Lane, fetches it and releases it. Between
 * waits, runLanes calls tick, which measures each lane's speed and splits or stops lagging lanes,
 * and then it starts workers for segments left waiting. Locks are taken in the order scheduler,
 * task, lane. A split lowers a lane's end under the lane lock, so the bytes the lane has already
 * claimed stay in its own segment.
 */
#include "http/segment_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <thread>

namespace bdx {

namespace {

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the vector by value because nth_element reorders it. For an even count, it returns the
// upper of the two middle values.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

}  // namespace

// Returns how many of n bytes the lane may still write. An open end (-1) lets all through;
// otherwise the limit is end_ inclusive. For example, pos 90 and end 99 let 10 of 16 bytes
// through, and after that the answer is 0.
size_t Lane::claim(size_t n) {
  std::lock_guard lk(mu_);
  if (end_ >= 0) {
    const int64_t room = end_ + 1 - pos_;
    if (room <= 0) return 0;
    if (static_cast<int64_t>(n) > room) n = static_cast<size_t>(room);
  }
  pos_ += static_cast<int64_t>(n);
  received_ += static_cast<int64_t>(n);
  return n;
}

// Sets the position and end for a new attempt. received_ keeps counting across attempts.
void Lane::restartAt(int64_t pos, int64_t end) {
  std::lock_guard lk(mu_);
  pos_ = pos;
  end_ = end;
}

// An open lane (end -1) never reports reaching its end.
bool Lane::reachedEnd() const {
  std::lock_guard lk(mu_);
  return end_ >= 0 && pos_ > end_;
}

bool Lane::dropped() const { return droppedFlag_.load(std::memory_order_acquire); }

SegmentScheduler::SegmentScheduler(TaskPtr t, int64_t conns, bool canSplit, std::stop_token stop, LanePolicy p)
    : t_(std::move(t)), conns_(std::max<int64_t>(conns, 1)), canSplit_(canSplit), stop_(std::move(stop)), p_(p) {}

// The lane starts at the segment's first missing byte, with a zero sample so that its speed counts
// from now. Without splitting, the start is also recorded as handed out, and it stays recorded
// after the lane is released.
LanePtr SegmentScheduler::takeLocked(Segment& s, SteadyClock::time_point now) {
  auto lane = std::make_shared<Lane>(s.Start);
  lane->pos_ = s.Start + s.Done;
  lane->end_ = s.End;
  lane->began_ = now;
  lane->samples_.emplace_back(now, 0);
  lane->link_.emplace(stop_, Lane::Forward{lane.get()});
  held_[s.Start] = lane;
  if (!canSplit_) handedOut_.insert(s.Start);
  return lane;
}

// This is the speed over the lane's whole life. Under a quarter second, or with nothing received,
// it is unknown and returns 0.
double SegmentScheduler::lifetimeSpeed(Lane& l, SteadyClock::time_point now) const {
  const double age = seconds(now - l.began_);
  return age >= 0.25 && l.received_ > 0 ? static_cast<double>(l.received_) / age : 0;
}

LanePtr SegmentScheduler::next(SteadyClock::time_point now, double mySpeed) {
  std::lock_guard lk(mu_);
  if (failed_ || stop_.stop_requested()) return nullptr;
  std::lock_guard tl(t_->mu);
  auto& segs = t_->data.Segments;
  // Untouched, incomplete segments go first. Stealing is tried only when none is left and
  // splitting is allowed.
  for (auto& s : segs) {
    if (s.complete() || held_.count(s.Start) || handedOut_.count(s.Start)) continue;
    return takeLocked(s, now);
  }
  if (!canSplit_) return nullptr;
  // Work stealing, from the remainder that would take longest as it goes.
  Lane* victim = nullptr;
  double longest = 0, victimSpeed = 0;
  int64_t victimFloor = p_.minPiece;
  for (auto& [start, lane] : held_) {
    if (lane->droppedFlag_.load(std::memory_order_relaxed)) continue;
    std::lock_guard ll(lane->mu_);
    const int64_t rem = lane->end_ < 0 ? 0 : lane->end_ + 1 - lane->pos_;
    const double v = lifetimeSpeed(*lane, now);
    // A lane whose remainder would take longer than worthSplitting at its speed uses the
    // minTimedPiece floor, otherwise minPiece. A remainder under twice the floor is never split.
    const int64_t floor =
        v > 0 && static_cast<double>(rem) / v > p_.worthSplitting ? p_.minTimedPiece : p_.minPiece;
    if (rem < 2 * floor) continue;
    // Unknown speeds count as equal: then the largest remainder is the longest.
    const double known = v > 0 ? v : (mySpeed > 0 ? mySpeed : 1);
    const double needs = static_cast<double>(rem) / known;
    if (needs > longest) {
      longest = needs;
      victim = lane.get();
      victimSpeed = v;
      victimFloor = floor;
    }
  }
  if (!victim) return nullptr;
  // The thief takes a share in proportion to its speed. At 3 MB/s against a victim's 1 MB/s it
  // asks for three quarters of the remainder; an unknown speed on either side gives half.
  const double share = mySpeed > 0 && victimSpeed > 0 ? mySpeed / (mySpeed + victimSpeed) : 0.5;
  auto at = splitLocked(*victim, share, victimFloor);
  if (!at) return nullptr;
  Segment* s = segmentAt(segs, *at);
  // The new segment starts at the split point and goes to the caller at once.
  return s ? takeLocked(*s, now) : nullptr;
}

// Cuts the tail of a lane's remainder into a new segment right after it. The lane needs a known
// end that still equals its segment's end. Both sides keep at least floor bytes. For example, pos
// 0, end 99, share 0.95 and floor 10 give 95, clamped to 90, so the lane keeps 0-9 and the new
// segment is 10-99.
std::optional<int64_t> SegmentScheduler::splitLocked(Lane& l, double share, int64_t floor) {
  if (floor <= 0) floor = p_.minPiece;
  auto& segs = t_->data.Segments;
  // maxSegments caps the list, so stealing stops once the cap is reached.
  if (segs.size() >= p_.maxSegments) return std::nullopt;
  Segment* s = segmentAt(segs, l.start);
  if (!s) return std::nullopt;
  std::lock_guard ll(l.mu_);
  const int64_t rem = l.end_ + 1 - l.pos_;
  if (l.end_ < 0 || l.end_ != s->End || rem < 2 * floor) return std::nullopt;
  const auto given =
      std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(rem) * share), floor, rem - floor);
  const int64_t at = l.end_ + 1 - given;
  const int64_t oldEnd = s->End;
  // Everything the lane claimed lies before `at`: its bytes stay in its own
  // segment, and its connection stops at the new end.
  s->End = at - 1;
  l.end_ = at - 1;
  const auto idx = static_cast<std::ptrdiff_t>(s - segs.data());
  // The new segment goes right after the split one, which keeps the list ordered by Start for
  // segmentAt.
  segs.insert(segs.begin() + idx + 1, Segment{at, oldEnd, 0});
  return at;
}

void SegmentScheduler::joinFinishedLocked() {
  // Only a list that grew beyond the connections shrinks again: a plan that
  // was never split stays as it was made.
  auto& segs = t_->data.Segments;
  // Merges a complete segment with its neighbour when neither is in use and the neighbour's end is
  // known. Done values add up correctly only because the first segment is complete. For example,
  // 0-9 done 10 and 10-99 done 30 become 0-99 done 40. After a merge, i stays in place so the
  // grown segment is tried against its new neighbour.
  for (size_t i = 1; i < segs.size() && segs.size() > static_cast<size_t>(conns_);) {
    Segment& prev = segs[i - 1];
    const Segment& cur = segs[i];
    if (prev.complete() && cur.End >= 0 && !held_.count(prev.Start) && !held_.count(cur.Start) &&
        !handedOut_.count(cur.Start)) {
      prev.End = cur.End;
      prev.Done += cur.Done;
      segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// Called before each attempt of a lane. With fromZero, the segment's progress is discarded. The
// lane then restarts at the first missing byte and at the segment's current end, which a split may
// have lowered. Returns false when the segment is no longer in the list.
bool SegmentScheduler::prepareAttempt(Lane& lane, bool fromZero) {
  std::lock_guard tl(t_->mu);
  Segment* s = segmentAt(t_->data.Segments, lane.start);
  if (!s) return false;
  if (fromZero) s->Done = 0;
  lane.restartAt(s->Start + s->Done, s->End);
  return true;
}

// Only lanes that received at least 64 KiB give a speed; the last 32 such speeds are kept as peers
// for tick's comparisons, and the rest return 0. The held entry is erased only while it still
// belongs to this lane.
double SegmentScheduler::release(const LanePtr& lane, SteadyClock::time_point now) {
  std::lock_guard lk(mu_);
  double speed = 0;
  {
    std::lock_guard ll(lane->mu_);
    const double age = seconds(now - lane->began_);
    if (lane->received_ >= 64 * 1024 && age > 0) {
      speed = static_cast<double>(lane->received_) / age;
      finishedSpeeds_.push_back(speed);
      if (finishedSpeeds_.size() > 32) finishedSpeeds_.pop_front();
    }
  }
  auto it = held_.find(lane->start);
  if (it != held_.end() && it->second == lane) held_.erase(it);
  // A stopping run (pause, removal) leaves the plan as it is.
  if (!stop_.stop_requested()) {
    std::lock_guard tl(t_->mu);
    joinFinishedLocked();
  }
  return speed;
}

void SegmentScheduler::fail() {
  std::lock_guard lk(mu_);
  failed_ = true;
}

bool SegmentScheduler::failed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

// Speed over the sliding window of samples. It returns -1 while there is no judgement yet: no
// bytes have arrived, or the lane has been receiving for less than judgeAfter.
double SegmentScheduler::speedOf(Lane& l, SteadyClock::time_point now) const {
  int64_t got;
  {
    std::lock_guard ll(l.mu_);
    got = l.received_;
  }
  if (got == 0) {
    // Nothing has arrived yet. A server that is slow to answer (a busy
    // origin behind a cache) delays every new connection alike: stopping this
    // one would only start the wait again, for ever if the wait is longer
    // than a lane's first judgement. The window starts at the last look
    // before the first byte.
    l.samples_.clear();
    l.samples_.emplace_back(now, 0);
    return -1;
  }
  if (!l.receivingSince_) l.receivingSince_ = l.samples_.empty() ? now : l.samples_.back().first;
  l.samples_.emplace_back(now, got);
  while (l.samples_.size() > 2 && l.samples_[1].first <= now - p_.window) l.samples_.pop_front();
  if (now - *l.receivingSince_ < p_.judgeAfter) return -1;
  const auto& [t0, b0] = l.samples_.front();
  const double dt = seconds(now - t0);
  // For example, a front sample of 1 MB two seconds ago and 3 MB now give 1 MB/s.
  return dt > 0 ? static_cast<double>(got - b0) / dt : -1;
}

// Called on each wake of runLanes. A lane is compared with the median of the other lanes' speeds
// and the recent finished speeds, and it lags when it is below median / farBelow. For example,
// with farBelow 4 and a median of 2 MB/s, a lane under 0.5 MB/s lags.
void SegmentScheduler::tick(SteadyClock::time_point now, bool speedLimited) {
  std::lock_guard lk(mu_);
  if (failed_ || !canSplit_) return;
  struct Measured {
    Lane* lane;
    double speed;
  };
  std::vector<Measured> lanes;
  size_t running = 0;
  for (auto& [start, lane] : held_) {
    if (lane->droppedFlag_.load(std::memory_order_relaxed)) continue;
    ++running;
    const double v = speedOf(*lane, now);
    if (v >= 0) lanes.push_back({lane.get(), v});
  }
  if (speedLimited || lanes.empty()) return;

  std::lock_guard tl(t_->mu);
  // A connection would be free for the bytes of a stopped one.
  const bool spare = static_cast<int64_t>(running) < conns_ && waitingLocked() == 0;
  for (size_t i = 0; i < lanes.size(); ++i) {
    Lane& l = *lanes[i].lane;
    std::vector<double> others(finishedSpeeds_.begin(), finishedSpeeds_.end());
    for (size_t j = 0; j < lanes.size(); ++j)
      if (j != i) others.push_back(lanes[j].speed);
    if (others.empty()) continue;
    const double v = lanes[i].speed;
    if (v * p_.farBelow >= median(others)) {
      l.lagSince_.reset();
      continue;
    }
    if (!l.lagSince_) l.lagSince_ = now;
    int64_t rem;
    {
      std::lock_guard ll(l.mu_);
      rem = l.end_ + 1 - l.pos_;
    }
    const double needs = static_cast<double>(rem) / std::max(v, 1.0);
    if (needs <= p_.endgameSeconds) continue;  // it ends soon enough as it is
    // A lagging lane is dropped at once when a connection is spare. Otherwise, after lagging for
    // slowFor, it is split once; it is dropped if the split fails, or if it still lags slowFor
    // after the split.
    bool drop = spare;
    if (!drop && now - *l.lagSince_ >= p_.slowFor) {
      if (!l.splitAt_ && splitLocked(l)) l.splitAt_ = now;
      else drop = !l.splitAt_ || now - *l.splitAt_ >= p_.slowFor;
    }
    // The worker sees the stop and releases the lane. The rest of its segment then counts as
    // waiting, and runLanes gives it a new worker.
    if (drop) {
      l.droppedFlag_.store(true, std::memory_order_release);
      l.stop_.request_stop();
    }
  }
}

// The caller holds both mu_ and the task lock.
size_t SegmentScheduler::waitingLocked() const {
  size_t n = 0;
  for (const auto& s : t_->data.Segments)
    if (!s.complete() && !held_.count(s.Start) && !handedOut_.count(s.Start)) ++n;
  return n;
}

size_t SegmentScheduler::waiting() const {
  std::lock_guard lk(mu_);
  std::lock_guard tl(t_->mu);
  return waitingLocked();
}

size_t SegmentScheduler::held() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

// Runs up to conns worker threads, each reusing one HttpConnection for all its lanes, and returns
// the first error that did not come from a dropped lane.
Error runLanes(SegmentScheduler& sched, std::stop_token stop,
               const std::function<Error(const LanePtr&, HttpConnection&)>& fetch,
               const std::function<bool()>& speedLimited) {
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu;
  std::condition_variable cv;
  Error firstErr;
  std::list<Worker> workers;

  auto spawn = [&] {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::jthread([&, ended] {
                               HttpConnection conn;
                               double mySpeed = 0;
                               while (LanePtr lane = sched.next(SteadyClock::now(), mySpeed)) {
                                 Error e = fetch(lane, conn);
                                 const bool dropped = lane->dropped();
                                 // The lane's speed becomes this worker's speed, which decides its
                                 // share in the next steal.
                                 mySpeed = sched.release(lane);
                                 // Stopped short, the connection is gone: the next
                                 // request goes out on a new one.
                                 if (dropped || lane->cut()) mySpeed = 0;
                                 if (stop.stop_requested()) break;
                                 // An error from a dropped lane is expected and ignored. Any other
                                 // error fails the scheduler, so next hands out nothing more and
                                 // each worker ends after its current lane.
                                 if (e && !dropped) {
                                   sched.fail();
                                   std::lock_guard lk(mu);
                                   if (!firstErr) firstErr = e;
                                   break;
                                 }
                               }
                               std::lock_guard lk(mu);
                               // The flag is set under mu, so the wait in the main loop cannot
                               // miss the notification.
                               ended->store(true);
                               cv.notify_all();
                             }),
                             ended});
  };

  const auto conns = static_cast<size_t>(sched.conns());
  // With splitting, every connection finds work: those beyond the plan's
  // open segments take halves of the others' remainders at once.
  const size_t first = sched.canSplit() ? conns : std::min(conns, sched.waiting());
  for (size_t i = 0; i < first; ++i) spawn();
  while (!workers.empty()) {
    {
      std::unique_lock lk(mu);
      // The loop wakes on an ended worker or after 250 ms, which also sets how often tick runs.
      cv.wait_for(lk, std::chrono::milliseconds(250), [&] {
        return std::any_of(workers.begin(), workers.end(), [](const Worker& w) { return w.ended->load(); });
      });
    }
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->ended->load()) {
        // A worker is joined only after it has ended, so the join does not hold up the loop.
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    // Once the run is stopping or has failed, the loop only waits for the workers to end.
    if (stop.stop_requested() || sched.failed()) continue;
    sched.tick(SteadyClock::now(), speedLimited());
    // Work split off a lagging connection, or left by a stopped one, gets a
    // connection of its own while there is room for one.
    const size_t room = conns - std::min(conns, workers.size());
    // New workers start only for segments that are actually waiting, so a run without splitting
    // never grows beyond its plan.
    for (size_t i = 0, n = std::min(room, sched.waiting()); i < n; ++i) spawn();
  }
  return firstErr;
}

}  // namespace bdx
