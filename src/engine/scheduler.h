// The queue: which tasks run, their runs on threads of their own, failures
// with automatic retries, and the once-a-second sampler of speeds. Every
// thread it starts is registered and joined by stop().
//
// Lock order: the store's lock, then a task's lock. A task's runMu is taken
// before either and never while holding them.
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/task.h"
#include "engine/thread_registry.h"

namespace bdx {

class TaskStore;
class StateSaver;
class SettingsBox;
class TaskRunner;

class Scheduler {
 public:
  Scheduler(TaskStore& store, StateSaver& saver, const SettingsBox& settings);
  ~Scheduler();

  // The runners of the two kinds; set once before the first pump.
  void setRunners(TaskRunner* http, TaskRunner* torrent);
  // The runner of a task of this record's kind; null when there is none.
  TaskRunner* runnerFor(const taskData& d) const { return d.isBT() ? torrent_ : http_; }

  // Starts queued tasks, highest priority first, while fewer than the
  // allowed number are downloading. Nothing starts once stopping.
  void pump();
  // The run of a "downloading" task failed with `message`: an automatic retry
  // later while retries remain (HTTP only), otherwise "failed". A task whose
  // status a pause or removal already changed is left as it is.
  // `retry` false: no automatic retry can help (the user must act first).
  void fail(const TaskPtr& t, const std::string& message, bool retry = true);
  // Whether stop() has begun: a run that sees this ends without changing the task.
  bool stopping() const { return stopping_.load(); }

  // Starts the sampler.
  void start();
  // One sampler pass: each task's speed over the last second.
  void sampleTick();
  // Stops every run and pending retry, leaving the tasks' statuses as they
  // are, and waits until all of their threads (and the sampler) have ended.
  void stop();

 private:
  void startRun(const TaskPtr& t, std::stop_source scope);
  void retryLater(std::stop_token stop, const TaskPtr& t, int64_t attempt);
  // Running tasks that got no data for the stall time give their slots to
  // queued tasks and queue again behind them.
  void yieldStalled(const std::vector<TaskPtr>& stalled);

  TaskStore& store_;
  StateSaver& saver_;
  const SettingsBox& settings_;
  TaskRunner* http_ = nullptr;
  TaskRunner* torrent_ = nullptr;
  std::atomic<bool> stopping_{false};
  // Held while a pump counts and starts, so two pumps never start more than the limit.
  std::mutex pumpMu_;
  ThreadRegistry threads_;
  std::jthread sampler_;
};

}  // namespace bdx
