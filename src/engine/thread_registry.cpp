#include "engine/thread_registry.h"

#include <vector>

namespace bdx {

bool ThreadRegistry::spawn(std::function<void()> work) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  reapLocked();
  auto e = std::make_unique<Entry>();
  Entry* raw = e.get();
  raw->thread = std::thread([raw, work = std::move(work)] {
    work();
    raw->finished.store(true, std::memory_order_release);
  });
  entries_.push_back(std::move(e));
  return true;
}

// A thread marked finished has left its work and only returns: joining it
// here is immediate. A thread never reaps itself, as it is not finished yet.
void ThreadRegistry::reapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->finished.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadRegistry::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

void ThreadRegistry::join() {
  for (;;) {
    std::list<std::unique_ptr<Entry>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(entries_);
    }
    if (all.empty()) return;
    for (auto& e : all)
      if (e->thread.joinable()) e->thread.join();
  }
}

size_t ThreadRegistry::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace bdx
