// The threads a component starts for work of its own (a task's run, a pending
// retry), kept so it can wait for all of them when it stops. Finished threads
// are joined as new ones start, so the list stays as long as the work running.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bdx {

class ThreadRegistry {
 public:
  ThreadRegistry() = default;
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;
  ~ThreadRegistry() { closeAndJoin(); }

  // Starts `work` on a thread of its own; false (and nothing started) once closed.
  bool spawn(std::function<void()> work);
  // Refuses every later spawn.
  void close();
  // Waits until every thread started has ended; threads may still spawn (and
  // be refused once closed) while this waits.
  void join();
  void closeAndJoin() {
    close();
    join();
  }
  // How many threads are running or not yet joined.
  size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reapLocked();

  mutable std::mutex mu_;
  std::list<std::unique_ptr<Entry>> entries_;
  bool closed_ = false;
};

}  // namespace bdx
