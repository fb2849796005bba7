/*
 * Token bucket shared by every caller. SetRateKB sets the rate and empties the bucket. Wait
 * refills it for the time since the last call, caps it at one second's worth of bytes, takes the
 * caller's bytes and sleeps off any debt outside the lock.
 */
#include "http/limiter.h"

#include "base/waits.h"

namespace bdx {

Limiter::Limiter() : last(std::chrono::steady_clock::now()) {}

void Limiter::SetRateKB(int64_t kib) {
  std::lock_guard lk(mu);
  rate_ = static_cast<double>(kib) * 1024.0;
  rateNow_.store(rate_, std::memory_order_relaxed);
  tokens = 0;
  last = std::chrono::steady_clock::now();
}

void Limiter::Wait(int64_t n, const std::stop_token& stop) {
  std::chrono::duration<double> wait{0};
  {
    if (rate() <= 0) return;  // unlimited: no lock on the path of every chunk
    std::lock_guard lk(mu);
    if (rate_ <= 0) return;
    auto now = std::chrono::steady_clock::now();
    tokens += std::chrono::duration<double>(now - last).count() * rate_;
    last = now;
    if (tokens > rate_) tokens = rate_;
    tokens -= static_cast<double>(n);
    // For example, at 100 KiB/s (102400 B/s), a 51200-byte chunk taken from an empty bucket leaves
    // -51200 tokens, so the caller sleeps 0.5 s.
    if (tokens < 0) wait = std::chrono::duration<double>(-tokens / rate_);
  }
  if (wait.count() <= 0) return;
  sleepFor(stop, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
}

}  // namespace bdx
