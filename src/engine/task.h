// Task records: the persisted taskData with its byte-range Segments, and the
// in-memory Task that wraps it with a lock, a cancel operation and live counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"

namespace bdx {

// A task's status. The six words the program writes have one value each;
// Unknown stands for any other word a record was read with (edited by hand,
// or written by another version). The queue commands and the scheduler leave
// such a task as it is, and it is written back with the word it was read with
// (taskData::StatusWord).
enum class TaskStatus : uint8_t { Queued, Downloading, Paused, Retrying, Failed, Done, Unknown };

// HTTP covers a record with no kind, "http" and any word but "bt".
enum class TaskKind : uint8_t { HTTP, BT };

namespace status {
inline constexpr TaskStatus Queued = TaskStatus::Queued;
inline constexpr TaskStatus Downloading = TaskStatus::Downloading;
inline constexpr TaskStatus Paused = TaskStatus::Paused;
inline constexpr TaskStatus Retrying = TaskStatus::Retrying;
inline constexpr TaskStatus Failed = TaskStatus::Failed;
inline constexpr TaskStatus Done = TaskStatus::Done;
}  // namespace status

// The words of the state file and the API.
std::string_view statusName(TaskStatus s);  // "" for Unknown
TaskStatus parseTaskStatus(std::string_view word);
std::string_view kindName(TaskKind k);  // "http" or "bt"
// For test and log output.
std::ostream& operator<<(std::ostream& os, TaskStatus s);

// The most connections one HTTP task uses.
inline constexpr int64_t kMaxConns = 32;

struct Segment {
  int64_t Start = 0;
  int64_t End = 0;   // inclusive; -1 when the size is unknown
  int64_t Done = 0;  // bytes written from Start on

  bool complete() const { return End >= 0 && Start + Done > End; }
  bool operator==(const Segment&) const = default;
};

struct taskData {
  std::string ID;
  TaskKind Kind = TaskKind::HTTP;
  std::string URL;
  std::string Filename;
  std::string Dir;
  int64_t Total = 0;
  int64_t Conns = 0;
  std::vector<Segment> Segments;
  TaskStatus Status = TaskStatus::Unknown;
  std::string Err;
  bool Probed = false;
  bool RangeOK = false;
  int64_t CreatedAt = 0;
  int64_t Retries = 0;
  std::string Magnet;
  std::string TorrentFile;
  std::string InfoHash;
  int64_t Uploaded = 0;
  bool SeedStopped = false;
  int64_t Priority = 0;
  // The identity (platform::fileIdentity) of the file an HTTP task wrote: its
  // partial file, and after completion the finished file it became. The task
  // touches only a file that still has it. Empty in records of older versions.
  std::string FileID;
  // The file or folder inside Dir that a BitTorrent task placed its content
  // in: the torrent's name, or a free numbered variant when that was taken.
  // Empty until placed, and in records of older versions.
  std::string BTRoot;
  // What the browser sent with the link it handed over, so every request of
  // the task looks like the browser's own: its cookies for the link's host
  // (a secret: never shown, exported or logged), its referrer and user agent,
  // and the file name it chose. Empty for links from anywhere else.
  std::string Cookie;
  std::string Referer;
  std::string UserAgent;
  std::string BrowserFilename;
  // The link the browser started from when it reached URL through redirects
  // (a site's own link in front of a signed address that expires), with the
  // browser's cookies for that link's host (as secret as Cookie) and the
  // referrer it sent there. Empty when the browser asked for URL itself.
  std::string SourceURL;
  std::string SourceCookie;
  std::string SourceReferer;
  // The media type of the probe's answer (lower case, no parameters): a range
  // answered later with a web page where the probe saw a file is a login page,
  // never part of the file. Empty in records of older versions.
  std::string ProbeType;
  // What identifies the version of the file the probe saw: its entity tag as
  // the server sent it (a weak one starts with "W/"), its Last-Modified date,
  // and whether that date pins the version down (the server sent it at least
  // a second after the date, RFC 9110 8.8.2.2). Every range that continues
  // bytes on disk asks for that version, and every answer is compared with
  // it, so old and new bytes never meet in one file. Empty when the server
  // gave none, and in records of older versions.
  std::string ETag;
  std::string LastModified;
  bool LastModifiedStrong = false;
  // Digests the finished file must have, as "<algorithm>:<hex>" (see
  // engine/checksum.h): the one the server sent for the whole file, and the
  // one the user gave when adding the link.
  std::string ServerDigest;
  std::string Checksum;
  // What the check of the finished file found, in the user's words.
  std::string Check;
  // What the user should know about the download that is no failure: the
  // file on the server changed, and the download started again.
  std::string Notice;
  // BitTorrent choices of the user. FilePrio holds one digit per file of the
  // torrent (padding files left out), in the torrent's order: 0 skip, 1
  // normal, 2 high; empty means every file at normal. PickFiles: the task
  // waits for the user to choose its files before any piece is fetched.
  // Trackers: extra announce URLs, one a line.
  std::string FilePrio;
  bool PickFiles = false;
  bool Sequential = false;
  std::string Trackers;

  // The record's own spelling where the value alone would lose it: the kind
  // word of an HTTP task that had one ("http", or a stranger), and the status
  // word when Status is Unknown (empty for a record without one). A record is
  // written back as it was read; a new task leaves both empty.
  std::string KindWord;
  std::string StatusWord;

  bool isBT() const { return Kind == TaskKind::BT; }
  // The link came from the browser with what it knew about the download.
  bool fromBrowser() const {
    return !Cookie.empty() || !Referer.empty() || !UserAgent.empty() || !BrowserFilename.empty();
  }
  // The name the task goes by everywhere it is shown: its file name, or until
  // the probe has chosen one, the name the probe falls back to when the
  // server names none (the browser's, else the link's last path element).
  std::string shownName() const;
  // The status as the state file and the API spell it.
  std::string statusText() const { return Status == TaskStatus::Unknown ? StatusWord : std::string(statusName(Status)); }
  bool operator==(const taskData&) const = default;
};

// Sum of Done over the segments of an HTTP task.
int64_t segmentsDone(const taskData& d);

struct btState;  // holder of the task's torrent handle (BitTorrent side)
namespace platform {
class RandomAccessFile;
}

class Task {
 public:
  explicit Task(taskData d) : data(std::move(d)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  taskData data;
  mutable std::mutex mu;                  // guards every field below and `data`
  std::optional<std::stop_source> cancel;  // running transfer or pending retry
  int64_t speed = 0;
  int64_t lastBytes = 0;
  int64_t uploadSpeed = 0;
  int64_t lastUpBytes = 0;
  std::shared_ptr<btState> bt;
  int64_t btDone = 0;
  int64_t peers = 0;
  int64_t btSessUp = 0;
  // Bytes an HTTP transfer has received in this run of the program, counted
  // as they arrive rather than as the writer's batches land, so the sampler
  // sees an even flow. Never persisted and never reset: resuming relies on
  // the segments' Done, which counts only what was written.
  std::atomic<int64_t> received{0};
  // Sampler ticks in a row in which a downloading task got no data.
  int64_t quietTicks = 0;
  // When the pending automatic retry starts, Unix milliseconds; 0 when none.
  int64_t retryAtMs = 0;
  // A torrent run waits for the torrent's metadata.
  bool btMetaWait = false;
  // The task stepped aside from its slot for lack of data: it queues behind
  // the tasks that have not, until it runs again.
  bool steppedAside = false;

  // A downloading task that has had no data for this many sampler ticks
  // (seconds) is shown as stalled.
  static constexpr int64_t kStallTicks = 30;
  bool stalledLocked() const { return quietTicks >= kStallTicks; }

  // The partial file of the running HTTP transfer, while it is open: a save
  // syncs it before writing the counts of bytes it holds.
  std::shared_ptr<platform::RandomAccessFile> part;

  // Held by a runner thread for its whole run (and by file operations while they
  // touch the task's files), so a new run never overlaps the threads of the
  // previous one. Never taken while holding `mu` or the Manager's lock.
  std::mutex runMu;

  TaskStatus getStatus() const;
  void setStatus(TaskStatus s);
  int64_t Downloaded() const;
  taskData snapshot() const;
  std::vector<double> pieceMap(int64_t n) const;
  std::string partPath() const;
  std::string finalPath() const;

  // The same as above for callers that already hold `mu`.
  int64_t downloadedLocked() const;
  std::vector<double> pieceMapLocked(int64_t n) const;
};

using TaskPtr = std::shared_ptr<Task>;

// A fresh task id: 12 random lower-case hex digits.
std::string newTaskID();

// Folder joined with a file name by the platform's path rules, as UTF-8.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace bdx
