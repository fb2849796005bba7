// Sleeping that ends at once when a cancellation scope is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace bdx {

// Sleeps for d; returns false when the token was cancelled first.
template <class Rep, class Period>
bool sleepFor(const std::stop_token& stop, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace bdx
