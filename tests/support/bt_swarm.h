// A BitTorrent swarm on 127.0.0.1 for tests: a minimal HTTP tracker, torrents
// made from generated files, and engine sessions that seed or leech. Sessions
// listen on loopback only, with DHT, LSD, UPnP, NAT-PMP and uTP off.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace bdxtest {

class Tracker {
 public:
  Tracker();
  ~Tracker();
  std::string announceURL() const;

  struct Announce {
    std::string infoHash;  // 40 hex digits
    int port = 0;
    std::string event;  // "started", "stopped", "completed" or empty
  };
  std::vector<Announce> announces() const;
  // Announces for a torrent from a peer listening on `port` so far (only those
  // with `event` when it is given).
  size_t count(const std::string& infoHash, int port, const std::string& event = "") const;
  // Waits until `count` reaches `n`.
  bool waitCount(const std::string& infoHash, int port, size_t n, const std::string& event = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct TestFile {
  std::string path;  // relative to the torrent's root ("" for a single-file torrent)
  size_t size = 0;
};

struct TestTorrent {
  fs::path dataDir;  // the content lies at dataDir / root
  std::string root;  // the torrent's name as stored on disk
  std::string bytes;     // the .torrent file
  std::string infoHash;  // 40 lower-case hex digits
  int64_t total = 0;
  // SHA-256 of every file, by path relative to the folder that holds the root.
  std::map<std::string, std::string> sha256;
  std::string magnet(const std::string& trackerURL, bool withName) const;
};

// Writes deterministic files under dir/name and makes their torrent. With
// `infoName` set, the info dictionary carries that name instead (the content
// still lies at dir/name).
TestTorrent makeTorrent(const fs::path& dir, const std::string& name, const std::vector<TestFile>& files,
                        const std::string& trackerURL, int pieceSize = 32 * 1024, uint32_t seed = 1,
                        const std::string& infoName = "");

// Whether every file of the torrent lies under `folder` with its SHA-256 (at
// `root` in place of the torrent's own root when given); the first difference
// is described in `why`.
bool sameContent(const TestTorrent& t, const fs::path& folder, std::string& why, const std::string& root = "");

class Peer {
 public:
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int port() const;
  // Seeds the torrent from its dataDir without re-hashing.
  void seed(const TestTorrent& t);
  // Limits what the peer sends, in bytes per second (0: unlimited), also to
  // peers on loopback.
  void setUploadLimit(int bytesPerSecond);
  // Downloads the torrent into `dir`.
  void leech(const TestTorrent& t, const fs::path& dir);
  struct Stats {
    bool known = false;
    int64_t done = 0;
    int64_t uploaded = 0;
    int peers = 0;
    bool finished = false;
  };
  Stats stats(const TestTorrent& t) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Instance;
// Readies an instance for BitTorrent tests: its state file gets btDHT off, a
// free btPort (returned) and the given extra settings; the public tracker list
// is emptied and uTP switched off through the program's test knobs.
int prepareBTInstance(Instance& in, const nlohmann::json& extraSettings = nlohmann::json::object());

// Polls `cond` every 50 ms until it holds or `limit` passes.
template <class F>
bool pollUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace bdxtest
