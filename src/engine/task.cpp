#include "engine/task.h"

#include <algorithm>

#include "platform/platform.h"

namespace bdx {

ojson taskDataToJSON(const taskData& d) {
  ojson j = ojson::object();
  j["id"] = d.ID;
  if (!d.Kind.empty()) j["kind"] = d.Kind;
  j["url"] = d.URL;
  j["filename"] = d.Filename;
  j["dir"] = d.Dir;
  j["total"] = d.Total;
  j["conns"] = d.Conns;
  if (d.Segments.empty()) {
    j["segments"] = nullptr;
  } else {
    ojson segs = ojson::array();
    for (const auto& s : d.Segments) {
      ojson o = ojson::object();
      o["start"] = s.Start;
      o["end"] = s.End;
      o["done"] = s.Done;
      segs.push_back(std::move(o));
    }
    j["segments"] = std::move(segs);
  }
  j["status"] = d.Status;
  if (!d.Err.empty()) j["err"] = d.Err;
  j["probed"] = d.Probed;
  j["rangeOk"] = d.RangeOK;
  j["createdAt"] = d.CreatedAt;
  if (d.Retries != 0) j["retries"] = d.Retries;
  if (!d.Magnet.empty()) j["magnet"] = d.Magnet;
  if (!d.TorrentFile.empty()) j["torrentFile"] = d.TorrentFile;
  if (!d.InfoHash.empty()) j["infoHash"] = d.InfoHash;
  if (d.Uploaded != 0) j["uploaded"] = d.Uploaded;
  if (d.SeedStopped) j["seedStopped"] = d.SeedStopped;
  if (d.Priority != 0) j["priority"] = d.Priority;
  return j;
}

bool taskDataFromJSON(const json& j, taskData& d, std::string* err) {
  if (j.is_null()) return true;
  if (!j.is_object()) {
    if (err) *err = "task is not an object";
    return false;
  }
  FieldReader r(j);
  r.str("id", d.ID);
  r.str("kind", d.Kind);
  r.str("url", d.URL);
  r.str("filename", d.Filename);
  r.str("dir", d.Dir);
  r.i64("total", d.Total);
  r.i64("conns", d.Conns);
  if (const json* segs = r.sub("segments")) {
    if (!segs->is_array()) {
      r.fail("segments");
    } else {
      d.Segments.clear();
      for (const auto& sj : *segs) {
        Segment s;
        if (!sj.is_null()) {
          if (!sj.is_object()) {
            r.fail("segment");
            break;
          }
          FieldReader sr(sj);
          sr.i64("start", s.Start);
          sr.i64("end", s.End);
          sr.i64("done", s.Done);
          if (!sr.ok()) {
            r.fail("segment");
            break;
          }
        }
        d.Segments.push_back(s);
      }
    }
  }
  r.str("status", d.Status);
  r.str("err", d.Err);
  r.boolean("probed", d.Probed);
  r.boolean("rangeOk", d.RangeOK);
  r.i64("createdAt", d.CreatedAt);
  r.i64("retries", d.Retries);
  r.str("magnet", d.Magnet);
  r.str("torrentFile", d.TorrentFile);
  r.str("infoHash", d.InfoHash);
  r.i64("uploaded", d.Uploaded);
  r.boolean("seedStopped", d.SeedStopped);
  r.i64("priority", d.Priority);
  if (!r.ok() && err) *err = r.error();
  return r.ok();
}

int64_t segmentsDone(const taskData& d) {
  int64_t sum = 0;
  for (const auto& s : d.Segments) sum += s.Done;
  return sum;
}

std::string Task::getStatus() const {
  std::lock_guard lk(mu);
  return data.Status;
}

void Task::setStatus(const std::string& s) {
  std::lock_guard lk(mu);
  data.Status = s;
}

int64_t Task::downloadedLocked() const {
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
  return platform::pathToUtf8(
      (platform::pathFromUtf8(dir) / platform::pathFromUtf8(name)).lexically_normal());
}

std::string Task::partPath() const {
  std::lock_guard lk(mu);
  return joinPath(data.Dir, data.Filename) + ".vtpart";
}

std::string Task::finalPath() const {
  std::lock_guard lk(mu);
  return joinPath(data.Dir, data.Filename);
}

}  // namespace bdx
