/*
 * Keeps tasks in a map from ID to task plus a vector of IDs that gives list order, so list-order
 * queries walk the vector and resolve each ID through the map under the store's mutex. Queries
 * that read task fields take each task's own lock inside the store's lock. Methods that need only
 * the ID take the task lock first and release it before locking the store. Name choice checks the
 * other tasks and the disk while the store lock is held, so claimName and claimTorrentRoot write
 * the chosen name into the task before another caller can choose it.
 */
#include "engine/task_store.h"

#include <algorithm>

#include "engine/filename.h"
#include "engine/own_files.h"

namespace bdx {

TaskPtr TaskStore::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<TaskPtr> TaskStore::inOrder() const {
  std::lock_guard lk(mu_);
  std::vector<TaskPtr> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    auto it = tasks_.find(id);
    if (it != tasks_.end()) out.push_back(it->second);
  }
  return out;
}

// `pick` runs while both the store lock and that task's lock are held, so it must not call back
// into the store.
std::vector<TaskPtr> TaskStore::select(const std::function<bool(const taskData&)>& pick) const {
  std::lock_guard lk(mu_);
  std::vector<TaskPtr> out;
  for (const auto& id : order_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    std::lock_guard tl(it->second->mu);
    if (pick(it->second->data)) out.push_back(it->second);
  }
  return out;
}

std::vector<TaskPtr> TaskStore::queuedByPriority() const {
  struct Entry {
    TaskPtr t;
    int64_t prio;
  };
  std::vector<Entry> q;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : order_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      std::lock_guard tl(it->second->mu);
      if (it->second->data.Status == status::Queued) q.push_back({it->second, it->second->data.Priority});
    }
  }
  // stable_sort keeps list order among equal priorities: tasks A(1), B(3), C(1) in list order come
  // out as B, A, C.
  std::stable_sort(q.begin(), q.end(), [](const Entry& a, const Entry& b) { return a.prio > b.prio; });
  std::vector<TaskPtr> out;
  out.reserve(q.size());
  for (auto& e : q) out.push_back(std::move(e.t));
  return out;
}

size_t TaskStore::size() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

bool TaskStore::contains(const TaskPtr& t) const {
  std::string id;
  {
    std::lock_guard tl(t->mu);
    id = t->data.ID;
  }
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  // The pointer is compared as well as the ID, so a different task object registered under the
  // same ID counts as absent.
  return it != tasks_.end() && it->second == t;
}

void TaskStore::append(const TaskPtr& t) {
  std::string id;
  {
    std::lock_guard tl(t->mu);
    id = t->data.ID;
  }
  std::lock_guard lk(mu_);
  order_.push_back(id);
  tasks_.emplace(id, t);
}

bool TaskStore::appendUniqueTorrent(const TaskPtr& t, const std::string& infoHash) {
  std::string id;
  {
    std::lock_guard tl(t->mu);
    id = t->data.ID;
  }
  std::lock_guard lk(mu_);
  // The check and the insert happen under one hold of the store lock, so two torrents with one
  // info hash added at once cannot both get in.
  for (const auto& [oid, other] : tasks_) {
    std::lock_guard tl(other->mu);
    if (other->data.isBT() && other->data.InfoHash == infoHash) return false;
  }
  tasks_.emplace(id, t);
  order_.push_back(id);
  return true;
}

TaskPtr TaskStore::findTorrent(const std::string& infoHash) const {
  std::lock_guard lk(mu_);
  // This is a linear scan, and map iteration order decides which task is returned if more than one
  // matches.
  for (const auto& [id, t] : tasks_) {
    std::lock_guard tl(t->mu);
    if (t->data.isBT() && t->data.InfoHash == infoHash) return t;
  }
  return nullptr;
}

TaskPtr TaskStore::detach(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  TaskPtr t = it->second;
  tasks_.erase(it);
  if (auto pos = std::find(order_.begin(), order_.end(), id); pos != order_.end()) order_.erase(pos);
  return t;
}

// The caller must hold mu_. Both Filename and BTRoot are compared, so a plain file cannot take a
// torrent's root name and a torrent cannot take a file's name.
bool TaskStore::nameUsedByOtherLocked(const TaskPtr& self, const std::string& dir, const std::string& name) const {
  const std::string want = cleanDir(dir);
  for (const auto& [id, other] : tasks_) {
    // Self is skipped by pointer, so a task's own current name never blocks it.
    if (other == self) continue;
    std::lock_guard tl(other->mu);
    const taskData& o = other->data;
    if ((o.Filename == name || o.BTRoot == name) && cleanDir(o.Dir) == want) return true;
  }
  return false;
}

bool TaskStore::nameUsedByOther(const TaskPtr& self, const std::string& dir, const std::string& name) const {
  std::lock_guard lk(mu_);
  return nameUsedByOtherLocked(self, dir, name);
}

std::string TaskStore::freeNameLocked(const TaskPtr& self, const taskData& d, const std::string& wanted) const {
  const std::string base = fitFilename(wanted);
  std::string cand = base;
  // Bounded, so a folder that answers strangely cannot hold the caller for
  // ever; creating the file at the last name tried then fails with the reason.
  for (int k = 1; k <= 100000; ++k) {
    // The first pass tests `base`, and each later pass tests numberedName(base, k-1). After the
    // last pass, numberedName(base, 100000) is returned without being tested.
    if (!nameUsedByOtherLocked(self, d.Dir, cand) && nameFreeOnDiskFor(d, cand)) break;
    cand = numberedName(base, k);
  }
  return cand;
}

std::string TaskStore::freeName(const TaskPtr& self, const taskData& d, const std::string& wanted) const {
  std::lock_guard lk(mu_);
  return freeNameLocked(self, d, wanted);
}

std::string TaskStore::claimName(const TaskPtr& self, const std::string& wanted,
                                 const std::function<void(taskData&, const std::string&)>& apply) const {
  std::lock_guard lk(mu_);
  // The snapshot is read under the store lock, and the task lock is taken only afterwards,
  // matching the store-then-task order.
  const std::string name = freeNameLocked(self, self->snapshot(), wanted);
  std::lock_guard tl(self->mu);
  apply(self->data, name);
  return name;
}

std::string TaskStore::claimTorrentRoot(const TaskPtr& self, const std::string& wanted, bool folder) const {
  std::lock_guard lk(mu_);
  const taskData d = self->snapshot();
  // A root already recorded is returned as is, so a torrent that runs again keeps writing into the
  // same place.
  if (!d.BTRoot.empty()) return d.BTRoot;
  // Anything already at the name (the user's file or folder, another task's
  // content) is not this torrent's: it never writes into or over it.
  const std::string base = fitFilename(wanted);
  std::string cand = base;
  for (int k = 1; k <= 100000; ++k) {
    // Any existing path at the candidate counts as taken, not only a conflict for this task.
    if (!nameUsedByOtherLocked(self, d.Dir, cand) && !pathTaken(joinPath(d.Dir, cand))) break;
    cand = numberedName(base, k, !folder);
  }
  std::lock_guard tl(self->mu);
  // Both fields are set so that nameUsedByOther sees the root whichever field another task
  // compares against.
  self->data.BTRoot = cand;
  self->data.Filename = cand;
  return cand;
}

}  // namespace bdx
