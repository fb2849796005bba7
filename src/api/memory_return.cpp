#include "api/memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bdx::memory {

#if defined(__GLIBC__)

void keepLargeBlocksReturnable() {
  // A fixed threshold also stops the allocator from raising it after the
  // first large block is freed, which is what keeps later ones in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The allocator may have raised its trim threshold along with the other
  // before this runs (a large block freed at start-up): free memory at the
  // top of a heap then stays mapped however much there is.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void releaseFreePages() { malloc_trim(0); }

#else

// The Windows heap decommits large freed blocks by itself.
void keepLargeBlocksReturnable() {}
void releaseFreePages() {}

#endif

Returner::Returner(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { run(); }) {}

Returner::~Returner() { stop(); }

void Returner::soon() {
  std::lock_guard lk(mu_);
  due_ = true;
  at_ = std::chrono::steady_clock::now() + delay_;
  cv_.notify_one();
}

void Returner::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void Returner::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (!due_) {
      cv_.wait(lk);
    } else if (std::chrono::steady_clock::now() < at_) {
      // Each large request of a burst moves the moment on.
      cv_.wait_until(lk, at_);
    } else {
      due_ = false;
      lk.unlock();
      releaseFreePages();
      lk.lock();
    }
  }
}

}  // namespace bdx::memory
