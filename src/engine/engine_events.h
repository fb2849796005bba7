// What the engine tells the rest of the program without knowing it: a task
// finished, or the list changed. Observers are registered before the Manager
// starts and are called on the engine's threads: taskCompleted on the task's
// run thread, which still holds the task's run lock; tasksChanged after a
// save, possibly inside torrent intake. So an observer returns quickly, hands
// slow work (a scan) to a thread of its own, and never calls a file operation
// of the task it is told about from inside the call.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/task.h"

namespace bdx {

class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  // A task became "done" and was saved.
  virtual void taskCompleted(const TaskPtr&) {}
  // Some task's record changed and was saved (status, progress, the list).
  virtual void tasksChanged() {}
};

// Hands every event to each registered observer.
class EventHub : public EngineEvents {
 public:
  void add(EngineEvents& o) {
    std::lock_guard lk(mu_);
    observers_.push_back(&o);
  }
  void taskCompleted(const TaskPtr& t) override {
    for (auto* o : list()) o->taskCompleted(t);
  }
  void tasksChanged() override {
    for (auto* o : list()) o->tasksChanged();
  }

 private:
  std::vector<EngineEvents*> list() const {
    std::lock_guard lk(mu_);
    return observers_;
  }
  mutable std::mutex mu_;
  std::vector<EngineEvents*> observers_;
};

}  // namespace bdx
