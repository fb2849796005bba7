// What a kind of transfer does for the engine. The scheduler hands each
// started task to the runner of its kind on a thread of its own; the Manager
// tells runners about removals and new settings. HTTP and BitTorrent each
// provide one (http/, bt/); the engine knows only these interfaces.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/settings.h"
#include "engine/task.h"
#include "engine/torrent_details.h"

namespace bdx {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // One run of a task whose status is "downloading": returns when it is done,
  // failed (through the scheduler), or `stop` was requested.
  virtual void run(std::stop_token stop, const TaskPtr& t) = 0;
  // Once a second, for each task of this kind: refresh live figures.
  virtual void sample(const TaskPtr&) {}
  // The task left the table (its run, if any, was asked to stop).
  virtual void removed(const TaskPtr&) {}
  virtual void settingsChanged(const Settings&) {}
  // The Manager is up with every task loaded.
  virtual void start() {}
  // Every run has ended; let go of what the runner holds.
  virtual void stop() {}
};

// The link-level operations of HTTP tasks.
class HttpTasks : public TaskRunner {
 public:
  // Fetches the first byte of the task's link: the name, the size and whether
  // ranges work, and plans the segments (marking the task probed).
  virtual Error probe(std::stop_token stop, const TaskPtr& t) = 0;
  // The size the server reports for the task's link now (-1 when it names
  // none), asked the way the task's own requests ask (browser session included).
  virtual Result<int64_t> remoteSize(std::stop_token stop, const taskData& task) = 0;
};

// A torrent's content on disk, as removal with files deletes it: the files of
// its metadata (paths relative to `root`; one empty path when the root is the
// single file).
struct TorrentContent {
  std::string root;
  std::vector<std::string> files;
  // The engine's hidden file beside the root for pieces that skipped files
  // share with wanted ones; it may not exist. Empty when unknown.
  std::string partFile;
};

// Intake and content of torrent tasks.
class TorrentTasks : public TaskRunner {
 public:
  // `dir`: the folder the torrent goes into; empty for the download folder.
  virtual Result<TaskPtr> addMagnet(const std::string& link, const std::string& dir) = 0;
  virtual Result<TaskPtr> addTorrentData(const std::string& bytes, const std::string& dir) = 0;
  // What deleting the task with its files deletes: nothing when the task never
  // placed its content or its metadata is not at hand. Read before the task is
  // removed, which lets go of both; a torrent in the client deletes its part
  // file itself once it leaves.
  virtual std::optional<TorrentContent> contentForRemoval(const TaskPtr& t) = 0;
  // Closes the shared client when no torrent task is queued or downloading,
  // so the next one is built with a new port, DHT or encryption setting.
  virtual void restartClientIfIdle() = 0;

  // The properties of a torrent task. The task must be a torrent task.
  // Files: from the client, or from the stored metadata when the torrent is
  // not in the client (their `done` then -1); an error while no metadata is known.
  virtual Result<std::vector<TorrentFileRow>> filesOf(const TaskPtr&) { return {{}, "BT 引擎不可用"}; }
  // Sets one choice per file (FilePick values) and ends a pending choice; the
  // size and progress then count only the wanted files.
  virtual Error chooseFiles(const TaskPtr&, const std::vector<int>&) { return std::string("BT 引擎不可用"); }
  virtual std::vector<TorrentPeerRow> peersOf(const TaskPtr&) { return {}; }
  virtual std::vector<TorrentTrackerRow> trackersOf(const TaskPtr&) { return {}; }
  virtual TorrentPieces piecesOf(const TaskPtr&) { return {}; }
  virtual Error setSequential(const TaskPtr&, bool) { return std::string("BT 引擎不可用"); }
  // Adds announce URLs to the task (kept for later runs); the count of new ones.
  virtual Result<int64_t> addTrackers(const TaskPtr&, const std::vector<std::string>&) { return {0, "BT 引擎不可用"}; }
};

}  // namespace bdx
