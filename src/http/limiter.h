// The global HTTP download limit: a token bucket shared by every segment thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace bdx {

class Limiter {
 public:
  Limiter();
  // Sets the limit in KiB/s (0 or less: unlimited) and starts with an empty bucket.
  void SetRateKB(int64_t kib);
  // Returns when n more bytes may pass, or at once when the token is cancelled.
  void Wait(int64_t n, const std::stop_token& stop = {});
  // The current limit in bytes per second (0: none), readable without the lock.
  double rate() const { return rateNow_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu;
  double rate_ = 0;    // bytes per second; 0 or less means no limit
  double tokens = 0;   // negative while callers owe time
  std::chrono::steady_clock::time_point last;
  std::atomic<double> rateNow_{0};
};

}  // namespace bdx
