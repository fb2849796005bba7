// Adding tasks, the priority queue and scheduler, and the task commands.
#include <algorithm>
#include <thread>

#include "engine/filename.h"
#include "engine/manager.h"
#include "engine/own_files.h"
#include "engine/strutil.h"
#include "engine/url.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

std::string Manager::newID() { return hexLower(platform::randomBytes(6)); }

TaskPtr Manager::getTask(const std::string& id) const {
  std::lock_guard lk(mu);
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second;
}

Result<TaskPtr> Manager::addTaskNoSave(const std::string& rawLink, const std::string& filename, int64_t conns) {
  std::string link = trim(rawLink);
  if (link.size() > kMaxLinkBytes) return {nullptr, kLinkTooLong};
  if (startsWithFold(link, "magnet:")) return addMagnetTask(link);
  auto u = parseURL(link);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "ftp"))
    return {nullptr, "不支持的链接: " + link};
  taskData d;
  d.ID = newID();
  d.URL = link;
  d.Filename = sanitizeFilename(filename);
  d.Total = -1;
  d.Status = status::Queued;
  d.Priority = defaultPriority();
  d.CreatedAt = unixNow();
  {
    std::lock_guard lk(mu);
    d.Conns = (conns <= 0 || conns > 32) ? settings.DefaultConns : conns;
    d.Dir = settings.DownloadDir;
    auto t = std::make_shared<Task>(std::move(d));
    order.push_back(t->data.ID);
    tasks.emplace(t->data.ID, t);
    return {t, std::nullopt};
  }
}

Result<TaskPtr> Manager::AddTask(const std::string& link, const std::string& filename, int64_t conns) {
  if (startsWithFold(trim(link), "magnet:")) return addMagnetTask(trim(link));
  auto r = addTaskNoSave(link, filename, conns);
  if (r.ok()) {
    save();
    pump();
  }
  return r;
}

Manager::AddManyResult Manager::AddTasks(const std::vector<std::string>& links, const std::string& filename,
                                         int64_t conns) {
  AddManyResult res;
  bool httpAdded = false;
  for (const auto& link : links) {
    // Magnet intake registers, saves and schedules by itself.
    bool magnet = startsWithFold(trim(link), "magnet:");
    auto r = magnet ? addMagnetTask(trim(link)) : addTaskNoSave(link, filename, conns);
    if (r.ok()) {
      ++res.added;
      if (!magnet) httpAdded = true;
    } else {
      if (res.firstError.empty()) res.firstError = *r.err;
      res.failures.emplace_back(link, *r.err);
    }
  }
  if (httpAdded) {
    save();
    pump();
  }
  return res;
}

std::vector<TaskPtr> Manager::queuedByPriorityLocked() {
  struct Entry {
    TaskPtr t;
    int64_t prio;
  };
  std::vector<Entry> q;
  for (const auto& id : order) {
    auto it = tasks.find(id);
    if (it == tasks.end()) continue;
    std::lock_guard lk(it->second->mu);
    if (it->second->data.Status == status::Queued) q.push_back({it->second, it->second->data.Priority});
  }
  std::stable_sort(q.begin(), q.end(), [](const Entry& a, const Entry& b) { return a.prio > b.prio; });
  std::vector<TaskPtr> out;
  out.reserve(q.size());
  for (auto& e : q) out.push_back(std::move(e.t));
  return out;
}

void Manager::pump() {
  std::vector<TaskPtr> start;
  {
    std::lock_guard lk(mu);
    int64_t running = 0;
    for (const auto& [id, t] : tasks) {
      std::lock_guard tl(t->mu);
      if (t->data.Status == status::Downloading) ++running;
    }
    for (auto& t : queuedByPriorityLocked()) {
      if (running >= settings.MaxConcurrent) break;
      std::lock_guard tl(t->mu);
      t->data.Status = status::Downloading;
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
  if (!start.empty()) save();
}

void Manager::startRun(const TaskPtr& t, std::stop_source scope) {
  std::thread([this, t, scope] {
    {
      // A task never has two runs at once: wait until the threads of its
      // previous run (just paused or failed) have all ended.
      std::lock_guard run(t->runMu);
      bool bt = false;
      bool go = false;
      {
        std::lock_guard tl(t->mu);
        bt = t->data.isBT();
        go = t->data.Status == status::Downloading && !scope.stop_requested();
      }
      if (go) {
        if (bt) runBT(scope.get_token(), t);
        else runTask(scope.get_token(), t);
      }
    }
    pump();
  }).detach();
}

bool Manager::pauseNoSave(const TaskPtr& t) {
  std::optional<std::stop_source> cancel;
  std::string old;
  {
    std::lock_guard lk(t->mu);
    old = t->data.Status;
    cancel = t->cancel;
    if (old == status::Downloading || old == status::Queued || old == status::Retrying)
      t->data.Status = status::Paused;
  }
  if ((old == status::Downloading || old == status::Retrying) && cancel) cancel->request_stop();
  return old == status::Downloading || old == status::Queued || old == status::Retrying;
}

void Manager::Pause(const std::string& id) {
  auto t = getTask(id);
  if (!t) return;
  pauseNoSave(t);
  save();
  pump();
}

bool Manager::resumeNoSave(const TaskPtr& t) {
  std::lock_guard lk(t->mu);
  if (t->data.Status != status::Paused && t->data.Status != status::Failed) return false;
  t->data.Err.clear();
  t->data.Retries = 0;
  t->data.Status = status::Queued;
  return true;
}

void Manager::Resume(const std::string& id) {
  auto t = getTask(id);
  if (!t) return;
  resumeNoSave(t);
  save();
  pump();
}

TaskPtr Manager::detachNoSave(const std::string& id) {
  TaskPtr t;
  {
    std::lock_guard lk(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return nullptr;
    t = it->second;
    tasks.erase(it);
    if (auto pos = std::find(order.begin(), order.end(), id); pos != order.end()) order.erase(pos);
  }
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lk(t->mu);
    cancel = t->cancel;
  }
  if (cancel) cancel->request_stop();
  const taskData d = t->snapshot();
  if (d.isBT()) removeBT(t);
  // Only the task's own partial file: a file that merely has its name stays.
  if (const std::string part = ownPartialOf(d); !part.empty()) {
    std::string err;
    platform::removeFile(part, err);
  }
  return t;
}

void Manager::Remove(const std::string& id) {
  if (!detachNoSave(id)) return;
  save();
  pump();
}

void Manager::SetPriority(const std::string& id, int64_t priority) {
  auto t = getTask(id);
  if (!t) return;
  {
    std::lock_guard lk(t->mu);
    t->data.Priority = std::clamp<int64_t>(priority, -1, 1);
  }
  save();
  pump();
}

void Manager::StartAll() {
  for (const auto& t : tasksInOrder()) {
    std::lock_guard lk(t->mu);
    if (t->data.Status == status::Paused) t->data.Status = status::Queued;
  }
  save();
  pump();
}

void Manager::PauseAll() {
  // One save for the whole batch: with thousands of tasks a save per task
  // would take minutes, and the file must reflect the result on return.
  for (const auto& t : tasksInOrder()) pauseNoSave(t);
  save();
  pump();
}

void Manager::PauseMany(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto t = getTask(id)) pauseNoSave(t);
  save();
  pump();
}

void Manager::ResumeMany(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto t = getTask(id)) resumeNoSave(t);
  save();
  pump();
}

void Manager::RemoveMany(const std::vector<std::string>& ids) {
  for (const auto& id : ids) detachNoSave(id);
  save();
  pump();
}

void Manager::SetPriorityMany(const std::vector<std::string>& ids, int64_t priority) {
  for (const auto& id : ids) {
    if (auto t = getTask(id)) {
      std::lock_guard lk(t->mu);
      t->data.Priority = std::clamp<int64_t>(priority, -1, 1);
    }
  }
  save();
  pump();
}

void Manager::ClearCompleted() {
  std::vector<std::string> ids;
  for (const auto& t : tasksInOrder()) {
    std::lock_guard lk(t->mu);
    if (t->data.Status == status::Done) ids.push_back(t->data.ID);
  }
  bool any = false;
  for (const auto& id : ids) any = detachNoSave(id) != nullptr || any;
  if (any) {
    save();
    pump();
  }
}

}  // namespace bdx
