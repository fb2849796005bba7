// Giving memory back to the system after large requests. The allocator keeps
// freed memory for reuse by default, so one burst of large bodies would stay
// in the process's resident size for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bdx::memory {

// Blocks of a request body's size are mapped on their own and unmapped when
// freed, rather than carved from a heap that only grows (once, at start-up).
void keepLargeBlocksReturnable();
// Returns the free pages of every heap to the system.
void releaseFreePages();

// Returns the free pages a moment after the last of a burst of large
// requests: by then every request of the burst, body and all, is freed, which
// is not yet so while a handler runs. Its thread ends with stop().
class Returner {
 public:
  explicit Returner(std::chrono::milliseconds delay = std::chrono::milliseconds(750));
  ~Returner();
  Returner(const Returner&) = delete;
  Returner& operator=(const Returner&) = delete;
  // A large request has been handled.
  void soon();
  void stop();

 private:
  void run();
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point at_;
  std::thread thread_;
};

}  // namespace bdx::memory
