// The Manager: the facade the routes and the desktop call. It loads the state
// file and wires the parts that do the work:
//   TaskStore  - the table of tasks and their order (task_store.h)
//   StateSaver - the state file, group-committed saves and the autosave
//   Scheduler  - the queue, runs, retries and the speed sampler
//   runners    - HTTP and BitTorrent transfers behind TaskRunner (task_runner.h)
//   EventHub   - completion and change events for observers (engine_events.h)
// start() starts the background work and stop() ends all of it.
//
// Lock order, always: the torrent client's lock -> the store's lock -> a
// task's lock. Leaf locks: the settings', the saver's, a torrent handle
// holder's, the Limiter's, the start-up log's, the default-status cache's. No
// lock is held across network or disk I/O. A task's runMu is taken before any
// of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/browser_context.h"
#include "engine/engine_events.h"
#include "engine/engine_parts.h"
#include "engine/extension_pairing.h"
#include "engine/scheduler.h"
#include "engine/settings.h"
#include "engine/settings_box.h"
#include "engine/state_saver.h"
#include "engine/task.h"
#include "engine/task_runner.h"
#include "engine/task_store.h"
#include "engine/takeover_desk.h"

namespace bdx {

class Manager {
 public:
  // Loads the state file in `stateDir` (a missing one is an empty list) and
  // builds the runners. Nothing runs until start().
  static std::unique_ptr<Manager> NewManager(const std::string& stateDir, const RunnerFactory& runners);
  ~Manager();  // stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers an observer; before start().
  void observe(EngineEvents& o) { events_.add(o); }
  // The autosave, the sampler, seeding of finished torrents, and the queue.
  void start();
  // Cancels every run and retry, joins every thread, closes the runners and
  // writes a last save. Idempotent; the Manager serves reads afterwards, but
  // starts nothing.
  void stop();

  // ---- settings and state ----
  Settings GetSettings() const { return settings_.get(); }
  void UpdateSettings(const std::function<void(Settings&)>& change);
  void save() { saver_.save(); }
  void markDirty() { saver_.markDirty(); }
  const std::string& getStateDir() const { return stateDir_; }
  ExtensionPairing& pairing() { return pairing_; }

  // ---- adding tasks ----
  static std::string newID();
  Result<TaskPtr> AddTask(const std::string& link, const std::string& filename, int64_t conns);
  struct AddManyResult {
    int64_t added = 0;
    std::string firstError;
    // Every refused link with its message, in the order given.
    std::vector<std::pair<std::string, std::string>> failures;
  };
  // AddTask for several links with one save and one scheduler pass at the end.
  AddManyResult AddTasks(const std::vector<std::string>& links, const std::string& filename, int64_t conns);
  // The same with what the browser knew about the download, for each HTTP link
  // (its file name only when there is one link). `ctx` must have passed
  // checkBrowserContext.
  // `checksum`, for one HTTP or FTP link: the digest its file must have, in
  // the stored form of engine/checksum.h.
  AddManyResult AddTasks(const std::vector<std::string>& links, const std::string& filename, int64_t conns,
                         const BrowserContext& ctx);
  // The same into a folder of the caller's choice (empty: the download
  // folder), which must have passed PrepareFolder.
  AddManyResult AddTasks(const std::vector<std::string>& links, const std::string& filename, int64_t conns,
                         const BrowserContext& ctx, const std::string& dir, const std::string& checksum = "");
  Result<TaskPtr> AddTorrentData(const std::string& bytes, const std::string& dir = "");
  // Makes a folder for downloads ready: one downloads may go into
  // (download_folder.h), there or made now (mode 0755), and taking files.
  // The error says why not, in the user's words.
  static Error PrepareFolder(const std::string& dir);

  // ---- the browser's hand-over (takeover_desk.h) ----
  // A task for `link` with what the browser knew, probed with that session
  // before `deadline` but not in the list: the probe's error otherwise. `ctx`
  // must have passed checkBrowserContext.
  Result<TaskPtr> PrepareTakeover(const std::string& link, const BrowserContext& ctx,
                                  std::chrono::system_clock::time_point deadline);
  // Puts a prepared task into the list, under a name that is still free, and
  // starts it.
  void AdoptPrepared(const TaskPtr& t);
  TakeoverDesk& takeovers() { return takeovers_; }

  // ---- task commands ----
  TaskPtr getTask(const std::string& id) const { return store_.get(id); }
  // Every task in list order.
  std::vector<TaskPtr> tasksInOrder() const { return store_.inOrder(); }
  void Pause(const std::string& id);
  void Resume(const std::string& id);
  void Remove(const std::string& id);
  void SetPriority(const std::string& id, int64_t priority);
  void StartAll();
  void PauseAll();
  void ClearCompleted();
  // The commands above for a selection of tasks, with one save and one
  // scheduler pass for all of them; ids without a task are skipped.
  void PauseMany(const std::vector<std::string>& ids);
  void ResumeMany(const std::vector<std::string>& ids);
  void RemoveMany(const std::vector<std::string>& ids);
  void SetPriorityMany(const std::vector<std::string>& ids, int64_t priority);
  void pump() { scheduler_.pump(); }

  // ---- task file operations ----
  Error Rename(const std::string& id, const std::string& newName);
  Error MoveTo(const std::string& id, const std::string& folder);
  Error ChangeURL(const std::string& id, const std::string& link);
  Result<std::string> Recheck(const std::string& id);
  void RemoveWithFiles(const std::string& id);
  void RemoveWithFilesMany(const std::vector<std::string>& ids);
  std::vector<std::string> ExportLinks() const;
  std::optional<std::vector<double>> PieceMap(const std::string& id, int64_t n) const;

  // ---- BitTorrent client ----
  void resetBTClientIfIdle();
  // The runner of torrent tasks, for their properties; null without one.
  TorrentTasks* torrents() { return runners_.torrent.get(); }

  // ---- the parts, for tests that drive one directly ----
  TaskStore& store() { return store_; }
  Scheduler& scheduler() { return scheduler_; }
  StateSaver& saver() { return saver_; }

 private:
  explicit Manager(const std::string& stateDir, Settings s);
  Result<TaskPtr> addMagnet(const std::string& link, const std::string& dir = "");
  Result<TaskPtr> addTaskNoSave(const std::string& link, const std::string& filename, int64_t conns,
                                const BrowserContext& ctx = {}, const std::string& dir = "",
                                const std::string& checksum = "");
  // A queued HTTP(S)/FTP task for the link, not yet in the list; `dir` empty
  // for the download folder.
  Result<TaskPtr> newHttpTask(const std::string& link, const std::string& filename, int64_t conns,
                              const BrowserContext& ctx, const std::string& dir = "");
  int64_t defaultPriority() const;
  bool pauseNoSave(const TaskPtr& t);
  bool resumeNoSave(const TaskPtr& t);
  // Takes the task out of the table and stops whatever runs for it; the
  // caller saves and pumps. Null when no task has the id.
  TaskPtr detachNoSave(const std::string& id);
  std::optional<TorrentContent> contentBeforeRemoval(const TaskPtr& t);
  // Deletes what a removed task downloaded, once its last run has ended.
  void deleteRemovedFiles(const TaskPtr& t, const std::optional<TorrentContent>& content);

  // Declared in the order they are built; destroyed in reverse, runners first.
  const std::string stateDir_;
  SettingsBox settings_;
  ExtensionPairing pairing_;
  TakeoverDesk takeovers_;
  EventHub events_;
  TaskStore store_;
  StateSaver saver_;
  Scheduler scheduler_;
  Runners runners_;
  // Ends the link checks of file operations (which run on the caller's
  // thread) when the program stops.
  std::stop_source shutdown_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace bdx
