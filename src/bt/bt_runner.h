// BitTorrent tasks: intake of magnet links and .torrent files, the run of a
// download, seeding and its ratio stop, and what removal deletes. Owns the
// one shared torrent client, created on first use from the settings and
// rebuilt when its port, DHT or encryption setting changes.
//
// Lock order: clientMu_ -> the store's lock -> a task's lock. intakeMu_ is
// taken before the store's lock and never while holding clientMu_.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "bt/bt_engine.h"
#include "engine/engine_parts.h"
#include "engine/thread_registry.h"

namespace bdx {

class BtRunner : public TorrentTasks {
 public:
  // Builds a client from its configuration; the program's is BTEngine::create.
  using ClientMaker = std::function<Result<std::shared_ptr<BTEngine>>(const BTConfig&)>;
  explicit BtRunner(const EngineParts& parts, ClientMaker makeClient = BTEngine::create);
  ~BtRunner() override;

  // TaskRunner
  void run(std::stop_token stop, const TaskPtr& t) override;
  void sample(const TaskPtr& t) override;
  void removed(const TaskPtr& t) override;
  void settingsChanged(const Settings& s) override;
  // Re-attaches the finished torrents that still seed.
  void start() override;
  // Closes the client.
  void stop() override;

  // TorrentTasks
  Result<TaskPtr> addMagnet(const std::string& link, const std::string& dir) override;
  Result<TaskPtr> addTorrentData(const std::string& bytes, const std::string& dir) override;
  std::optional<TorrentContent> contentForRemoval(const TaskPtr& t) override;
  void restartClientIfIdle() override;
  Result<std::vector<TorrentFileRow>> filesOf(const TaskPtr& t) override;
  Error chooseFiles(const TaskPtr& t, const std::vector<int>& picks) override;
  std::vector<TorrentPeerRow> peersOf(const TaskPtr& t) override;
  std::vector<TorrentTrackerRow> trackersOf(const TaskPtr& t) override;
  TorrentPieces piecesOf(const TaskPtr& t) override;
  Error setSequential(const TaskPtr& t, bool on) override;
  Result<int64_t> addTrackers(const TaskPtr& t, const std::vector<std::string>& urls) override;

  // The shared client, created on first use from the current settings.
  Result<std::shared_ptr<BTEngine>> client();
  // The client if one is open, without creating one.
  std::shared_ptr<BTEngine> currentClient();
  // Refreshes the task's figures from the engine for a handle already in
  // hand; they reach the task only while `h` is still its current handle, so
  // a late answer about a replaced handle never counts upload twice. Stops
  // seeding at the share ratio.
  BTStats refreshStats(const TaskPtr& t, const std::shared_ptr<BTHandle>& h);
  // Adds every finished torrent that still seeds to the client, unless it is there.
  void attachDoneSeeds();

 private:
  // Enters a new torrent task unless one with its info hash exists, then
  // saves and schedules.
  Error registerTask(const TaskPtr& t, const std::string& dir);
  // Drops `h` only while it is still the task's current handle.
  void dropHandle(const TaskPtr& t, const std::shared_ptr<BTHandle>& h);
  // Stores a freshly added handle in the task while `cl` is still the live
  // client and the task still in the table (and, with onlyIfNone, has no
  // handle yet); its upload base starts again at 0. False: not stored.
  bool adoptHandle(const std::shared_ptr<BTEngine>& cl, const TaskPtr& t, const std::shared_ptr<BTHandle>& h,
                   bool onlyIfNone);
  void applyRateLimits();
  // Lets a torrent whose info is known fetch what the task's choice wants
  // (every file when it has none); holds it while a choice is pending.
  void applyChoice(const TaskPtr& t, const BTHandle& h);
  // The task's info: from its torrent in the client, else its stored metadata.
  std::optional<InfoDict> infoOf(const TaskPtr& t);

  EngineParts parts_;
  ClientMaker makeClient_;
  std::mutex clientMu_;
  std::shared_ptr<BTEngine> client_;
  // Serialises intake from the duplicate check to registration, so two
  // intakes of one torrent never both write its stored .torrent file.
  std::mutex intakeMu_;
  // One choice reaches the engine at a time, read from the task as it is then,
  // so an older choice never lands after a newer one.
  std::mutex choiceMu_;
  // Bytes per second handed to the client, 0 = unlimited.
  std::atomic<int64_t> downRate_{0};
  std::atomic<int64_t> upRate_{0};
  // Seed re-attach passes started by a client rebuild.
  ThreadRegistry passes_;
  std::atomic<bool> stopped_{false};
};

}  // namespace bdx
