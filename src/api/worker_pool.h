// The API server's workers: a thread for every connection that needs one, so
// a quick request never waits behind slow ones.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bdx {

class WorkerPool : public httplib::TaskQueue {
 public:
  // Grows up to `maxThreads`; beyond that (or when the system gives no more
  // threads) jobs wait for the next free worker. A worker idle for `idleExit`
  // ends while more than `keep` remain.
  WorkerPool(size_t maxThreads, size_t keep, std::chrono::milliseconds idleExit);
  ~WorkerPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  size_t threads();  // live workers, for tests and benchmarks

 private:
  void work();
  void reapLocked();

  const size_t max_, keep_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // workers that returned, to be joined
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace bdx
