// What the properties of a torrent task show, in plain types: its files with
// the user's choice for each, its peers, its trackers and its pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bdx {

// The user's choice for one file of a torrent, as FilePrio spells it.
enum class FilePick : int { Skip = 0, Normal = 1, High = 2 };

struct TorrentFileRow {
  std::string path;  // inside the torrent's root; empty for a single-file torrent
  int64_t size = 0;
  int64_t done = 0;  // bytes of it held, -1 while unknown (not in the client)
  int priority = 1;  // FilePick
};

struct TorrentPeerRow {
  std::string address;  // "ip:port"
  std::string client;
  double progress = 0;  // 0..1, of the whole torrent
  int64_t downSpeed = 0, upSpeed = 0;
  // Letters, one per fact: I incoming, E encrypted, U uTP, S seed,
  // d we are interested, u they are interested, C we choke them, c they choke us.
  std::string flags;
};

struct TorrentTrackerRow {
  std::string url;
  int64_t tier = 0;
  // "working", "updating", "error", "not contacted"
  std::string state;
  std::string message;  // the tracker's last message or error, may be empty
  int64_t peers = -1;   // peers it reported last, -1 while unknown
};

struct TorrentPieces {
  bool live = false;       // the torrent is in the client now
  int64_t count = 0;       // pieces of the torrent, 0 while unknown
  int64_t size = 0;        // bytes per piece
  std::string have;        // one '1' or '0' per piece
  double availability = 0; // distributed copies among the connected peers
  int64_t seedingTime = 0; // seconds spent seeding in this client
};

// Reads FilePrio into one choice per file for `n` files (missing digits: normal).
std::vector<int> filePicks(const std::string& filePrio, size_t n);
// Whether the choice downloads only part of the torrent.
bool anySkipped(const std::string& filePrio);

}  // namespace bdx
