/*
 * Implements httplib's task queue as a pool that starts threads on demand up to max_, wakes idle
 * workers through one condition variable, and lets surplus workers leave after idleExit_. A worker
 * that leaves records its id in ended_, and the next enqueue joins and erases it under the lock.
 * shutdown moves every thread out under the lock and joins them outside it.
 */
#include "api/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace bdx {

WorkerPool::WorkerPool(size_t maxThreads, size_t keep, std::chrono::milliseconds idleExit)
    : max_(std::max<size_t>(maxThreads, 1)), keep_(keep), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::reapLocked() {
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      // It has left work() and holds no lock: the join is immediate.
      it->join();
      threads_.erase(it);
    }
  }
  ended_.clear();
}

void WorkerPool::enqueue(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stop_) return;
  jobs_.push_back(std::move(fn));
  reapLocked();
  // When at least as many workers wait as jobs are queued, waking one is enough and no thread is
  // started.
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
      // Out of threads: the job waits for the next worker that comes free.
    }
  }
  cv_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lk, idleExit_, [&] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      // got is false on timeout; threads_.size() minus ended_.size() counts live workers, so a
      // worker leaves only while more than keep_ remain. Queued jobs are still run after stop_,
      // since the empty check comes first.
      if (stop_ || (!got && threads_.size() - ended_.size() > keep_)) {
        if (!stop_) ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released while the job runs, so enqueue and the other workers are not held up.
    lk.unlock();
    fn();
    lk.lock();
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
    all.swap(threads_);
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
}

size_t WorkerPool::threads() {
  std::lock_guard lk(mu_);
  return threads_.size() - ended_.size();
}

}  // namespace bdx
