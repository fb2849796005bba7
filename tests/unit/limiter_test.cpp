// The token bucket: unlimited passes at once, a limit makes callers owe time,
// and a cancelled wait ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/limiter.h"

using namespace bdx;
using Clock = std::chrono::steady_clock;

TEST(Limiter, UnlimitedNeverWaits) {
  Limiter l;
  l.SetRateKB(0);
  auto t0 = Clock::now();
  for (int i = 0; i < 10000; ++i) l.Wait(1 << 20);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST(Limiter, DebtIsPaidInTime) {
  Limiter l;
  l.SetRateKB(100);  // 102,400 bytes per second, bucket starts empty
  auto t0 = Clock::now();
  // 51,200 bytes from an empty bucket cost at least half a second, however
  // the callers split them.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 4; ++k) l.Wait(3200);
    });
  for (auto& t : ts) t.join();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(480));
}

TEST(Limiter, CancelEndsTheWait) {
  Limiter l;
  l.SetRateKB(1);
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    src.request_stop();
  });
  auto t0 = Clock::now();
  l.Wait(1 << 20, src.get_token());  // would take 1024 s
  stopper.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
}
