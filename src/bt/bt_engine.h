// The BitTorrent engine as the rest of the program sees it: the few operations
// it needs, in plain types. Only bt_engine.cpp knows the engine library; no
// other file includes its headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/torrent_details.h"
#include "http/netcfg.h"

namespace bdx {

// What a new client is built from.
struct BTConfig {
  std::string dataDir;
  int64_t downRate = 0;  // bytes per second, 0 = unlimited
  int64_t upRate = 0;
  bool dht = true;
  int64_t port = 0;  // TCP and UDP; 0 keeps the engine's default
  std::string crypto = "allow";  // "off", "allow" or "force"
  std::optional<EngineProxy> trackerProxy;
  // Test knob (see btTestNoUTP): peers only over TCP.
  bool noUTP = false;
  // Test knob (see btTestNoLSD): no local peer discovery.
  bool noLSD = false;
};

struct MagnetInfo {
  std::string infoHash;  // 20 raw bytes (version 1)
  std::string name;      // dn, may be empty
};

struct Metainfo {
  std::string bytes;  // the whole file
  std::string info;   // the raw bencoded info dictionary, byte for byte
};

struct InfoDict {
  std::string name;
  std::string nameUtf8;
  bool multiFile = false;
  std::vector<int64_t> fileLengths;  // padding files left out
  // The files' paths inside the torrent's root, in the same order; one empty
  // path for a single-file torrent, whose root is the file.
  std::vector<std::string> filePaths;
  // name.utf-8 when non-empty, else name.
  const std::string& torrentName() const { return nameUtf8.empty() ? name : nameUtf8; }
  int64_t total() const;
};

// One torrent in a client.
struct BTHandle;

// A torrent ready to be added: info hash, info or display name, trackers.
class BTDescription;
using BTDescriptionPtr = std::shared_ptr<const BTDescription>;

Result<MagnetInfo> btParseMagnet(const std::string& link);
Result<Metainfo> btLoadMetainfo(const std::string& bytes);
Result<InfoDict> btDecodeInfo(const std::string& info);
// The link's trackers, then `extraTier` as one more tier when it is not empty.
Result<BTDescriptionPtr> btDescriptionFromMagnet(const std::string& link, const std::vector<std::string>& extraTier);
Result<BTDescriptionPtr> btDescriptionFromMetainfo(const Metainfo& m);

// Figures of one torrent at one moment.
struct BTStats {
  bool valid = false;    // the handle still names a torrent of a live client
  bool hasInfo = false;  // metadata known
  int64_t done = 0;      // bytes of verified wanted data
  int64_t missing = 0;   // wanted bytes still to fetch; meaningful with hasInfo
  int64_t peers = 0;
  int64_t uploaded = 0;  // payload sent since this handle was added
  std::string error;     // the torrent stopped on an error (disk full, ...)
};

enum class BTWait { Ready, Cancelled, Lost };

// Where a torrent's content goes inside the save folder.
struct BTRootChoice {
  // The root an earlier run placed the content in: the task's own data.
  std::string fixed;
  // Without one, `place` gets the torrent's own name made safe (or `fallback`
  // when that comes out empty) and whether the root is a folder, and returns
  // the root to use. It is asked once the metadata is known: at once for a
  // metainfo, on arrival for a magnet link (on the engine's own thread).
  std::string fallback;
  std::function<std::string(const std::string& wanted, bool folder)> place;
};

// The user's choices a torrent runs with.
struct BTChoice {
  std::vector<int> filePicks;  // FilePick per file (padding left out); empty: all normal
  bool hold = false;           // fetch no piece until the choice is made
  bool sequential = false;     // pieces in order, each file's first and last first
  std::vector<std::string> trackers;  // extra announce URLs, one more tier

  // Whether no piece may be fetched before the choice is applied.
  bool restrains() const;
};

class BTEngine {
 public:
  struct Impl;
  static Result<std::shared_ptr<BTEngine>> create(const BTConfig& cfg);
  ~BTEngine();  // closes the client when still open
  BTEngine(const BTEngine&) = delete;
  BTEngine& operator=(const BTEngine&) = delete;

  // Every torrent ends; data files stay on disk. Waits until the client is down.
  void close();
  void setRateLimits(int64_t downBytes, int64_t upBytes);
  // Adds a torrent that stores its content at savePath/<root> (a file for a
  // single-file torrent, a folder for a multi-file one), <root> as `root`
  // chooses it.
  // With a choice that restrains it, the torrent fetches nothing until
  // btApplyChoice (a skipped file is never created: the engine keeps the
  // pieces it shares with wanted files in its part file instead).
  Result<std::shared_ptr<BTHandle>> add(const BTDescription& d, const std::string& savePath, const BTRootChoice& root,
                                        const BTChoice& choice = {});
  // The TCP port the client listens on, 0 when none.
  int listenPort() const;

 private:
  explicit BTEngine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Operations on a handle. None of them throws; a handle whose torrent has left
// its client answers as empty.
BTWait btWaitMetadata(std::stop_token stop, const BTHandle& h);
// A count of the client's reports of metadata arrival and finished downloads
// (of any of its torrents); it only grows.
uint64_t btEventCount(const BTHandle& h);
// Waits until `until`, a stop, or a report newer than the count `seen`; false
// when stopped.
bool btWaitEvent(std::stop_token stop, const BTHandle& h, uint64_t seen, std::chrono::steady_clock::time_point until);
// Waits until every block the engine holds for the torrent has been written to
// its files: the engine counts a piece as complete once its hash checks out,
// which may be before its last blocks are written.
BTWait btFlushToDisk(std::stop_token stop, const BTHandle& h);
// The torrent's info once known.
std::optional<InfoDict> btInfoOf(const BTHandle& h);
// The raw bencoded info dictionary once known.
std::optional<std::string> btInfoSectionOf(const BTHandle& h);
void btDownloadAll(const BTHandle& h);
// Applies the file choice and the order once the info is known, and lets the
// torrent fetch unless the choice is still on hold. False before the info is known.
bool btApplyChoice(const BTHandle& h, const BTChoice& c);
// Switches the piece order of a running torrent.
void btSetSequential(const BTHandle& h, bool on);
// Adds announce URLs to a running torrent, after its own.
void btAddTrackers(const BTHandle& h, const std::vector<std::string>& urls);
// Bytes held of each file (padding left out); empty before the info is known.
std::vector<int64_t> btFileProgress(const BTHandle& h);
std::vector<TorrentPeerRow> btPeersOf(const BTHandle& h);
std::vector<TorrentTrackerRow> btTrackersOf(const BTHandle& h);
TorrentPieces btPiecesOf(const BTHandle& h);
BTStats btStatsOf(const BTHandle& h);
// The torrent leaves its client; data files stay.
void btDrop(const BTHandle& h);
// From now on, whoever drops the torrent also has the engine delete its part
// file (the pieces that skipped files share with wanted ones).
void btDiscardPartFileOnDrop(const BTHandle& h);
// The name of the torrent's part file in its save folder (which holds one only
// while files are skipped); empty when unknown. From a live torrent, or from
// the bytes of its .torrent file.
std::string btPartFileName(const BTHandle& h);
std::string btPartFileName(const std::string& metainfo);

// The public trackers appended to torrents from magnet links, one tier.
// Test knob BRINDLEX_TEST_TRACKERS replaces them (comma- or blank-separated;
// empty or only blanks means none), so tests never look up public tracker names.
std::vector<std::string> defaultPublicTrackers();
// Test knob BRINDLEX_TEST_NO_UTP=1: peers only over TCP. uTP is slow on
// loopback; the product keeps the engine's default.
bool btTestNoUTP();
// Test knob BRINDLEX_TEST_NO_LSD=1: no local peer discovery. Two programs on
// one loopback swarm otherwise find each other through the tracker and local
// discovery at the same moment and may each drop the other's connection as a
// duplicate, until the next announce minutes later.
bool btTestNoLSD();

}  // namespace bdx
