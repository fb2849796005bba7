/*
 * Gives task statuses and kinds their words, names tasks, and turns progress into per-cell
 * fractions for display. Each Task method takes the task's mu for the length of the call. The
 * ...Locked forms do the same work for callers that already hold the lock.
 */
#include "engine/task.h"

#include <algorithm>
#include <ostream>

#include "engine/filename.h"
#include "base/strutil.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace bdx {

std::string_view statusName(TaskStatus s) {
  switch (s) {
    case TaskStatus::Queued: return "queued";
    case TaskStatus::Downloading: return "downloading";
    case TaskStatus::Paused: return "paused";
    case TaskStatus::Retrying: return "retrying";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Done: return "done";
    case TaskStatus::Unknown: break;
  }
  // Unknown has no word of its own; the record keeps its word in StatusWord.
  return "";
}

TaskStatus parseTaskStatus(std::string_view word) {
  // Only the six words the program writes parse; any other word, such as "stopped", gives Unknown.
  for (TaskStatus s : {status::Queued, status::Downloading, status::Paused, status::Retrying, status::Failed,
                       status::Done})
    if (word == statusName(s)) return s;
  return TaskStatus::Unknown;
}

std::ostream& operator<<(std::ostream& os, TaskStatus s) {
  return os << (s == TaskStatus::Unknown ? std::string_view("(unknown)") : statusName(s));
}

std::string_view kindName(TaskKind k) { return k == TaskKind::BT ? "bt" : "http"; }

std::string newTaskID() { return hexLower(platform::randomBytes(6)); }

std::string taskData::shownName() const {
  // A BitTorrent task shows its Filename even when that is empty, never a name taken from the
  // link.
  if (!Filename.empty() || isBT()) return Filename;
  if (!BrowserFilename.empty()) return BrowserFilename;
  return filenameFromURL(URL);
}

int64_t segmentsDone(const taskData& d) {
  int64_t sum = 0;
  for (const auto& s : d.Segments) sum += s.Done;
  return sum;
}

TaskStatus Task::getStatus() const {
  std::lock_guard lk(mu);
  return data.Status;
}

void Task::setStatus(TaskStatus s) {
  std::lock_guard lk(mu);
  data.Status = s;
}

int64_t Task::downloadedLocked() const {
  // A BitTorrent task's count comes from the torrent side; an HTTP task's count is the sum of what
  // its segments have written.
  return data.isBT() ? btDone : segmentsDone(data);
}

int64_t Task::Downloaded() const {
  std::lock_guard lk(mu);
  return downloadedLocked();
}

taskData Task::snapshot() const {
  std::lock_guard lk(mu);
  return data;
}

std::vector<double> Task::pieceMapLocked(int64_t n) const {
  if (n <= 0) return {};
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  // With the size unknown, no byte can be placed in a cell, so every cell stays 0.
  if (data.Total <= 0) return out;
  if (data.Status == status::Done) {
    std::fill(out.begin(), out.end(), 1.0);
    return out;
  }
  const double total = static_cast<double>(data.Total);
  if (data.isBT()) {
    double f = std::min(1.0, static_cast<double>(btDone) / total);
    for (int64_t i = 0; i < n; ++i)
      out[static_cast<size_t>(i)] = std::clamp(static_cast<double>(n) * f - static_cast<double>(i), 0.0, 1.0);
    return out;
  }
  // Each cell stands for w bytes. With Total 1000 and n 4, w is 250, and a segment at Start 100
  // with Done 300 spans bytes 100 to 400, filling cells 0 and 1 to 0.6 each.
  const double w = total / static_cast<double>(n);
  for (const auto& s : data.Segments) {
    if (s.Done <= 0) continue;
    const double a = static_cast<double>(s.Start);
    const double b = static_cast<double>(s.Start + s.Done);
    // Only the parts that the written range can touch.
    int64_t first = std::max<int64_t>(0, static_cast<int64_t>(a / w) - 1);
    int64_t last = std::min<int64_t>(n - 1, static_cast<int64_t>(b / w) + 1);
    for (int64_t i = first; i <= last; ++i) {
      const double lo = std::max(a, static_cast<double>(i) * w);
      const double hi = std::min(b, static_cast<double>(i) * w + w);
      if (hi > lo) {
        double& cell = out[static_cast<size_t>(i)];
        // Contributions from several segments add up, capped at 1.
        cell = std::min(1.0, cell + (hi - lo) / w);
      }
    }
  }
  return out;
}

std::vector<double> Task::pieceMap(int64_t n) const {
  std::lock_guard lk(mu);
  return pieceMapLocked(n);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // The joined path is lexically normalised, which drops "." elements and redundant separators
  // without touching the disk.
  return platform::pathToUtf8(
      (platform::pathFromUtf8(dir) / platform::pathFromUtf8(name)).lexically_normal());
}

std::string Task::partPath() const {
  std::lock_guard lk(mu);
  // The partial file sits next to the final one under the same name plus kPartSuffix.
  return joinPath(data.Dir, data.Filename) + kPartSuffix;
}

std::string Task::finalPath() const {
  std::lock_guard lk(mu);
  return joinPath(data.Dir, data.Filename);
}

}  // namespace bdx
