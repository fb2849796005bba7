// The Manager: the program's one central object. It owns every Task, the
// Settings, the HTTP client and limiter and the BitTorrent client, persists
// them in the state file, and runs the scheduler and the background workers.
//
// Lock order, always: btMu -> Manager::mu -> Task::mu. Leaf locks: a btState's,
// the Limiter's, the start-up log's, the default-status cache's. No lock is held
// across network or disk I/O. A task's runMu is taken before any of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/extension_pairing.h"
#include "engine/settings.h"
#include "engine/task.h"

namespace bdx {

namespace platform {
class RandomAccessFile;
}

using Error = std::optional<std::string>;

template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

class Limiter;
class HttpClient;
class BTEngine;     // the BitTorrent engine client (bt/)
struct BTHandle;    // one torrent in that client (bt/)

// A rate handed to the BitTorrent engine: bytes per second (0 = unlimited) and burst.
struct BTRateLimit {
  std::atomic<int64_t> rate{0};
  std::atomic<int64_t> burst{1048576};
};

class Manager {
 public:
  // ---- Manager and state file ----
  static std::unique_ptr<Manager> NewManager(const std::string& stateDir);
  ~Manager();

  Settings GetSettings() const;
  void UpdateSettings(const std::function<void(Settings&)>& change);
  void save();
  void markDirty() { dirty.store(true, std::memory_order_relaxed); }
  [[noreturn]] void autosave();
  [[noreturn]] void sampler();
  // One tick of each worker; the loops above call these.
  void autosaveTick();
  void samplerTick();
  const std::string& getStateDir() const { return stateDir; }
  int64_t defaultPriority() const;

  // ---- queue and scheduling ----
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
  std::vector<TaskPtr> queuedByPriorityLocked();
  void pump();
  TaskPtr getTask(const std::string& id) const;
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
  // Every task in queue order (ids without a task skipped).
  std::vector<TaskPtr> tasksInOrder() const;

  // ---- segmented HTTP transfer ----
  void runTask(std::stop_token stop, const TaskPtr& t);
  Error probe(std::stop_token stop, const TaskPtr& t);
  Error downloadSegment(std::stop_token stop, const TaskPtr& t, platform::RandomAccessFile& f, size_t idx);
  // One request for the rest of one segment: completed flag, or an error.
  Result<bool> fetchSegment(std::stop_token stop, const TaskPtr& t, platform::RandomAccessFile& f, size_t idx);

  // ---- names of task files ----
  // Whether another task in `dir` has `name` for its file or torrent root.
  // Called with the Manager's lock held.
  bool nameUsedByOtherTaskLocked(const TaskPtr& self, const std::string& dir, const std::string& name) const;
  // The first of `wanted` (cut to fit the file system) and its numbered
  // variants that no other task in the folder of `d` uses and that is free on
  // disk for the task (nameFreeOnDiskFor). Called with the Manager's lock held;
  // `d` is the task's own current record.
  std::string freeNameLocked(const TaskPtr& self, const taskData& d, const std::string& wanted) const;

  // ---- task file operations ----
  Error Rename(const std::string& id, const std::string& newName);
  Error MoveTo(const std::string& id, const std::string& folder);
  Error ChangeURL(const std::string& id, const std::string& link);
  Result<std::string> Recheck(const std::string& id);
  void RemoveWithFiles(const std::string& id);
  void RemoveWithFilesMany(const std::vector<std::string>& ids);
  std::vector<std::string> ExportLinks() const;
  std::optional<std::vector<double>> PieceMap(const std::string& id, int64_t n) const;

  // ---- network settings ----
  std::string userAgent() const;
  void refreshHTTPClient();
  std::shared_ptr<const HttpClient> httpClient() const;

  // ---- speed limit, failure and retry ----
  Limiter& limiter() { return *limiter_; }
  void fail(const TaskPtr& t, const std::string& message);
  void scheduleRetry(std::stop_token stop, const TaskPtr& t, int64_t attempt);
  std::string effectiveURL(const std::string& link) const;

  // ---- BitTorrent ----
  // The shared client, created on first use from the current settings.
  Result<std::shared_ptr<BTEngine>> btClient();
  void setBTRateLimit(int64_t kib);
  void setBTUploadLimit(int64_t kib);
  // Hands btLim and btUpLim to the live client, if there is one.
  void applyBTRateLimits();
  // Closes the client when no torrent task is queued or downloading, so the next
  // one is built with the new port, DHT or encryption setting.
  void resetBTClientIfIdle();
  Result<TaskPtr> addMagnetTask(const std::string& link);
  Result<TaskPtr> AddTorrentData(const std::string& bytes);
  TaskPtr findBTByHash(const std::string& infoHash) const;
  // Enters a new torrent task unless one with its info hash exists (checked and
  // entered under one hold of the lock), then saves and schedules.
  Error registerTask(const TaskPtr& t);
  void runBT(std::stop_token stop, const TaskPtr& t);
  // Drops `h` only while it is still the task's current handle.
  void dropBTHandle(const TaskPtr& t, const std::shared_ptr<BTHandle>& h);
  void removeBT(const TaskPtr& t);
  // What RemoveWithFiles deletes of a torrent task: the files of its torrent's
  // metadata (paths relative to `root`; one empty path when the root is the
  // single file) under the root the task placed them in.
  struct BTContent {
    std::string root;
    std::vector<std::string> files;
  };
  // Nothing when the task never placed its content or its metadata is not at
  // hand. Read before the task is removed, which lets go of both.
  std::optional<BTContent> btContentOf(const TaskPtr& t);
  // The root for a torrent task's content in its folder: `wanted` (the
  // torrent's name; numbered "name (k)" for a folder), cut to fit, or the first
  // numbered variant of it that is free on disk and among the tasks. Recorded
  // in the task at once as its BTRoot and Filename; a task that has a root
  // keeps it.
  std::string placeBTRoot(const TaskPtr& t, const std::string& wanted, bool folder);
  void refreshBTStats(const TaskPtr& t);
  void attachDoneBTSeeds();

 private:
  Manager() = default;
  void doSave();
  // Queue a task under the lock without saving; the caller saves and pumps.
  Result<TaskPtr> addTaskNoSave(const std::string& link, const std::string& filename, int64_t conns);
  // Pauses without saving or pumping; returns whether anything changed.
  bool pauseNoSave(const TaskPtr& t);
  bool resumeNoSave(const TaskPtr& t);
  // Takes the task out of the table and stops whatever runs for it; the
  // caller saves and pumps. Null when no task has the id.
  TaskPtr detachNoSave(const std::string& id);
  // A torrent task's content, read before its removal lets go of it.
  std::optional<BTContent> contentBeforeRemoval(const TaskPtr& t);
  // Deletes what a removed task downloaded, once its last run has ended.
  void deleteRemovedFiles(const TaskPtr& t, const std::optional<BTContent>& content);
  void startRun(const TaskPtr& t, std::stop_source scope);
  // Stores a freshly added handle in the task while `cl` is still the live
  // client and the task still in the table (and, with onlyIfNone, has no
  // handle yet); its upload base starts again at 0. False: not stored.
  bool adoptBTHandle(const std::shared_ptr<BTEngine>& cl, const TaskPtr& t, const std::shared_ptr<BTHandle>& h,
                     bool onlyIfNone);

 public:
  // Fields are public to the engine's own files; other layers use the operations.
  mutable std::mutex mu;
  std::unordered_map<std::string, TaskPtr> tasks;
  std::vector<std::string> order;
  Settings settings;
  // Stored with the settings; its own leaf lock guards it.
  ExtensionPairing pairing;
  std::string stateDir;
  std::unique_ptr<Limiter> limiter_;
  std::shared_ptr<const HttpClient> client;
  std::atomic<bool> dirty{false};

  std::mutex btMu;
  std::shared_ptr<BTEngine> btCl;
  // Serialises torrent intake from the duplicate check to registration, so two
  // intakes of one torrent never both write its stored .torrent file. Taken
  // before the Manager's lock, never while holding it or btMu.
  std::mutex btIntakeMu;
  BTRateLimit btLim;
  BTRateLimit btUpLim;

 private:
  // Saves are serialised; callers that arrive while one runs are served by the next.
  std::mutex saveMu;
  std::condition_variable saveCv;
  uint64_t saveRequested = 0;
  uint64_t saveCompleted = 0;
  bool saveWriting = false;
};

}  // namespace bdx
