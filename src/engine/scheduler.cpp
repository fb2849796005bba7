#include "engine/scheduler.h"

#include <algorithm>
#include <chrono>

#include "base/strutil.h"
#include "base/waits.h"
#include "engine/settings_box.h"
#include "engine/state_saver.h"
#include "engine/task_runner.h"
#include "engine/task_store.h"
#include "platform/startup_log.h"

namespace bdx {

Scheduler::Scheduler(TaskStore& store, StateSaver& saver, const SettingsBox& settings)
    : store_(store), saver_(saver), settings_(settings) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::setRunners(TaskRunner* http, TaskRunner* torrent) {
  http_ = http;
  torrent_ = torrent;
}

void Scheduler::pump() {
  if (stopping_.load()) return;
  const int64_t limit = settings_.get().MaxConcurrent;
  std::vector<TaskPtr> start;
  {
    // Counted and started under one hold, so two pumps at once never start
    // more than the limit between them.
    std::lock_guard one(pumpMu_);
    int64_t running = static_cast<int64_t>(
        store_.select([](const taskData& d) { return d.Status == status::Downloading; }).size());
    std::vector<TaskPtr> queue = store_.queuedByPriority();
    // A task that stepped aside for lack of data comes back only when no
    // other queued task wants the slot.
    std::stable_partition(queue.begin(), queue.end(), [](const TaskPtr& t) {
      std::lock_guard tl(t->mu);
      return !t->steppedAside;
    });
    for (auto& t : queue) {
      if (running >= limit) break;
      std::lock_guard tl(t->mu);
      // Paused or removed since the queue was read.
      if (t->data.Status != status::Queued) continue;
      t->data.Status = status::Downloading;
      t->steppedAside = false;
      start.push_back(t);
      ++running;
    }
  }
  for (auto& t : start) {
    std::stop_source scope;
    {
      std::lock_guard tl(t->mu);
      t->cancel = scope;
    }
    startRun(t, scope);
  }
  if (!start.empty()) saver_.save();
}

void Scheduler::startRun(const TaskPtr& t, std::stop_source scope) {
  TaskRunner* runner = runnerFor(t->snapshot());
  threads_.spawn([this, t, scope, runner] {
    {
      // A task never has two runs at once: wait until the threads of its
      // previous run (just paused or failed) have all ended.
      std::lock_guard run(t->runMu);
      bool go;
      {
        std::lock_guard tl(t->mu);
        go = t->data.Status == status::Downloading && !scope.stop_requested();
      }
      if (go && runner) runner->run(scope.get_token(), t);
      else if (go) fail(t, "没有可用的下载器");
    }
    pump();
  });
}

void Scheduler::fail(const TaskPtr& t, const std::string& message, bool retry) {
  const Settings s = settings_.get();
  std::unique_lock lk(t->mu);
  // Only the run that owns the task may fail it: a pause or removal that raced
  // the failure has already decided the status.
  if (t->data.Status != status::Downloading) return;
  if (retry && !t->data.isBT() && s.RetryTimes > 0 && t->data.Retries < s.RetryTimes) {
    t->data.Retries += 1;
    t->data.Status = status::Retrying;
    t->data.Err = message;
    std::stop_source scope;
    t->cancel = scope;
    t->retryAtMs = unixNowNanos() / 1'000'000 + s.RetryIntervalSec * 1000;
    const int64_t attempt = t->data.Retries;
    const std::string id = t->data.ID;
    lk.unlock();
    slogf("task %s failed (attempt %lld/%lld), auto-retry in %llds: %s", id.c_str(), static_cast<long long>(attempt),
          static_cast<long long>(s.RetryTimes), static_cast<long long>(s.RetryIntervalSec), message.c_str());
    saver_.save();
    // Refused only while stopping: the task stays "retrying", which the next
    // start reads as paused.
    threads_.spawn([this, scope, t, attempt] { retryLater(scope.get_token(), t, attempt); });
    pump();
    return;
  }
  t->data.Status = status::Failed;
  t->data.Err = message;
  t->cancel.reset();
  lk.unlock();
  saver_.save();
  pump();
}

void Scheduler::retryLater(std::stop_token stop, const TaskPtr& t, int64_t attempt) {
  // The failure fixed the moment from the interval then in force, and the
  // page counts down to it.
  int64_t at;
  {
    std::lock_guard lk(t->mu);
    at = t->retryAtMs;
  }
  const int64_t wait = std::max<int64_t>(0, at - unixNowNanos() / 1'000'000);
  if (!sleepFor(stop, std::chrono::milliseconds(wait))) return;
  std::string id;
  {
    std::lock_guard lk(t->mu);
    if (t->data.Status != status::Retrying) return;
    t->data.Status = status::Queued;
    t->data.Err.clear();
    t->cancel.reset();
    t->retryAtMs = 0;
    id = t->data.ID;
  }
  slogf("task %s auto-retry attempt %lld starting", id.c_str(), static_cast<long long>(attempt));
  saver_.save();
  pump();
}

void Scheduler::sampleTick() {
  bool anyDownloading = false;
  std::vector<TaskPtr> stalled;  // downloading with no data for the stall time
  const Settings set = settings_.get();
  for (const auto& t : store_.inOrder()) {
    bool bt;
    TaskRunner* runner;
    {
      std::lock_guard lk(t->mu);
      bt = t->data.isBT();
      runner = runnerFor(t->data);
    }
    if (runner) runner->sample(t);
    std::lock_guard lk(t->mu);
    // HTTP speed comes from the bytes received, which grow with every chunk
    // that arrives; the written count moves in batches and would flicker.
    int64_t c = bt ? t->btDone : t->received.load(std::memory_order_relaxed);
    if (t->data.Status == status::Downloading) {
      t->speed = std::max<int64_t>(0, c - t->lastBytes);
      t->quietTicks = t->speed > 0 ? 0 : t->quietTicks + 1;
      anyDownloading = true;
      if (set.StallYield && t->quietTicks >= set.StallSec) stalled.push_back(t);
    } else {
      t->speed = 0;
      t->quietTicks = 0;
    }
    t->lastBytes = c;
    if (bt) {
      int64_t up = t->data.Uploaded - t->lastUpBytes;
      t->uploadSpeed = up > 0 ? up : 0;
      t->lastUpBytes = t->data.Uploaded;
    } else {
      t->uploadSpeed = 0;
    }
  }
  if (anyDownloading) saver_.markDirty();
  if (!stalled.empty()) yieldStalled(stalled);
}

void Scheduler::yieldStalled(const std::vector<TaskPtr>& stalled) {
  // Only a queued task that has not stepped aside itself takes a freed slot;
  // with none waiting a stalled task keeps trying where it is.
  size_t waiting = store_.select([](const taskData& d) { return d.Status == status::Queued; }).size();
  size_t asideQueued = 0;
  for (const auto& t : store_.select([](const taskData& d) { return d.Status == status::Queued; })) {
    std::lock_guard lk(t->mu);
    if (t->steppedAside) ++asideQueued;
  }
  waiting -= std::min(waiting, asideQueued);
  bool any = false;
  for (const auto& t : stalled) {
    if (waiting == 0) break;
    std::optional<std::stop_source> cancel;
    std::string id;
    {
      std::lock_guard lk(t->mu);
      if (t->data.Status != status::Downloading) continue;
      t->data.Status = status::Queued;
      t->steppedAside = true;
      t->quietTicks = 0;
      t->speed = 0;
      cancel = t->cancel;
      t->cancel.reset();
      id = t->data.ID;
    }
    if (cancel) cancel->request_stop();
    slogf("task %s got no data for a while, stepping aside for a queued task", id.c_str());
    --waiting;
    any = true;
  }
  if (!any) return;
  saver_.save();
  pump();
}

void Scheduler::start() {
  if (sampler_.joinable() || stopping_.load()) return;
  sampler_ = std::jthread([this](std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::seconds(1);
      if (!sleepFor(stop, next - std::chrono::steady_clock::now())) return;
      sampleTick();
    }
  });
}

void Scheduler::stop() {
  stopping_.store(true);
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
  // Runs and retries watch their task's cancel scope, which is set before
  // their thread starts. Once the registry refuses new threads, cancelling
  // every scope reaches every thread there is.
  threads_.close();
  for (const auto& t : store_.inOrder()) {
    std::optional<std::stop_source> cancel;
    {
      std::lock_guard lk(t->mu);
      cancel = t->cancel;
    }
    if (cancel) cancel->request_stop();
  }
  threads_.join();
}

}  // namespace bdx
