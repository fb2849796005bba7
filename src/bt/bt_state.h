// btState: the locked holder of one task's torrent handle, and the few
// operations on tasks that reach it.
#pragma once

#include <memory>
#include <mutex>

#include "engine/task.h"

namespace bdx {

struct BTHandle;

using BTHandlePtr = std::shared_ptr<BTHandle>;

// A leaf lock: nothing else is locked while `mu` is held, and the engine is
// never called under it.
struct btState {
  std::mutex mu;
  BTHandlePtr tor;

  BTHandlePtr get();
  // Replaces the handle; the previous one, if any, is not dropped.
  void set(BTHandlePtr h);
  // Clears and drops `h` only while it is still the current handle, so a worker
  // holding an older handle never drops a newer one that replaced it.
  void dropIf(const BTHandlePtr& h);
  // Returns the handle and clears it; the caller decides whether to drop it.
  BTHandlePtr take();
};

// The task's handle, or none.
BTHandlePtr btHandleOf(const TaskPtr& t);
// Takes the task's handle and drops it in the engine, if there was one.
void takeAndDrop(const TaskPtr& t);

}  // namespace bdx
