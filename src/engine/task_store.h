// The table of tasks and their order in the list, under one lock. Also the one
// rule for names: two tasks never share a name in one folder.
//
// The store's lock is taken before any task's lock and never while holding one.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/task.h"

namespace bdx {

class TaskStore {
 public:
  TaskPtr get(const std::string& id) const;
  // Every task in list order.
  std::vector<TaskPtr> inOrder() const;
  // Every task in list order for which `pick` (called under the task's lock) holds.
  std::vector<TaskPtr> select(const std::function<bool(const taskData&)>& pick) const;
  // Every queued task, highest priority first, list order within a priority.
  std::vector<TaskPtr> queuedByPriority() const;
  size_t size() const;
  bool contains(const TaskPtr& t) const;

  // Appends a task at the end of the list.
  void append(const TaskPtr& t);
  // Appends a torrent task unless one with the same info hash is in the table,
  // both under one hold of the lock; false when there is one.
  bool appendUniqueTorrent(const TaskPtr& t, const std::string& infoHash);
  TaskPtr findTorrent(const std::string& infoHash) const;
  // Takes the task out of the table and the list; null when no task has the id.
  TaskPtr detach(const std::string& id);

  // Whether another task in `dir` has `name` for its file or torrent root.
  // Folders compare by their normalised form, so "a/b", "a/./b" and "a/b/"
  // are one folder.
  bool nameUsedByOther(const TaskPtr& self, const std::string& dir, const std::string& name) const;
  // The first of `wanted` (cut to fit the file system) and its numbered
  // variants that no other task in the folder of `d` uses and that is free on
  // disk for the task. `d` is the task's own current record.
  std::string freeName(const TaskPtr& self, const taskData& d, const std::string& wanted) const;
  // As freeName, and the name is written into the task by `apply` (called
  // under the task's lock) before the store's lock is released, so two tasks
  // choosing at once never get one name.
  std::string claimName(const TaskPtr& self, const std::string& wanted,
                        const std::function<void(taskData&, const std::string&)>& apply) const;
  // The root for a torrent's content: `wanted` or a numbered variant that no
  // other task uses and that nothing on disk has (a folder's variants number
  // the whole name, a file's keep the extension). A task that has a root
  // keeps it. Recorded in the task as its BTRoot and Filename.
  std::string claimTorrentRoot(const TaskPtr& self, const std::string& wanted, bool folder) const;

 private:
  bool nameUsedByOtherLocked(const TaskPtr& self, const std::string& dir, const std::string& name) const;
  std::string freeNameLocked(const TaskPtr& self, const taskData& d, const std::string& wanted) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, TaskPtr> tasks_;
  std::vector<std::string> order_;
};

}  // namespace bdx
