// Failure of a running task: an automatic retry after the configured interval
// while retries remain (HTTP only), otherwise "failed".
#include <algorithm>
#include <thread>

#include "app/startup_log.h"
#include "engine/manager.h"
#include "engine/strutil.h"
#include "engine/waits.h"

namespace bdx {

void Manager::fail(const TaskPtr& t, const std::string& message) {
  Settings s = GetSettings();
  std::unique_lock lk(t->mu);
  // Only the run that owns the task may fail it: a pause or removal that raced
  // the failure has already decided the status.
  if (t->data.Status != status::Downloading) return;
  if (!t->data.isBT() && s.RetryTimes > 0 && t->data.Retries < s.RetryTimes) {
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
    save();
    std::thread([this, scope, t, attempt] { scheduleRetry(scope.get_token(), t, attempt); }).detach();
    pump();
    return;
  }
  t->data.Status = status::Failed;
  t->data.Err = message;
  t->cancel.reset();
  lk.unlock();
  save();
  pump();
}

void Manager::scheduleRetry(std::stop_token stop, const TaskPtr& t, int64_t attempt) {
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
  save();
  pump();
}

}  // namespace bdx
