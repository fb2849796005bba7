#include "api/status.h"

#include <map>

#include "api/api.h"
#include "api/assoc_cache.h"
#include "app/process_values.h"
#include "engine/github.h"
#include "engine/strutil.h"
#include "platform/desktop.h"

namespace bdx {

std::atomic<int64_t> lastWebPollNano{0};

bool webUIRecentlyActive() {
  int64_t last = lastWebPollNano.load();
  return last > 0 && unixNowNanos() - last < 4'000'000'000LL;
}

ojson snapshotStatus(Manager& m) {
  Settings s = m.GetSettings();
  s.Autostart = autoStartEnabled();
  defaultStatus ds = currentDefaultStatus();

  ojson tasks = ojson::array();
  std::map<std::string, int64_t> counts;
  int64_t totalSpeed = 0, totalUpload = 0;
  for (const auto& t : m.tasksInOrder()) {
    taskData d;
    int64_t downloaded, speed, peers, uploadSpeed;
    std::vector<double> blocks;
    {
      std::lock_guard lk(t->mu);
      d = t->data;
      downloaded = t->downloadedLocked();
      speed = t->speed;
      peers = t->peers;
      uploadSpeed = t->uploadSpeed;
      blocks = t->pieceMapLocked(16);
    }
    const bool downloading = d.Status == status::Downloading;
    int64_t eta = -1;
    if (downloading && speed > 0 && d.Total > 0) eta = (d.Total - downloaded) / speed;
    ojson v = ojson::object();
    v["id"] = d.ID;
    v["kind"] = d.kind();
    v["url"] = d.URL;
    v["filename"] = d.Filename;
    v["status"] = d.Status;
    v["total"] = d.Total;
    v["downloaded"] = downloaded;
    v["percent"] = d.Total <= 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(d.Total) * 100.0;
    v["speed"] = speed;
    v["eta"] = eta;
    v["blocks"] = std::move(blocks);
    v["accel"] = s.GHAccel && isGHURL(d.URL);
    if (!d.Err.empty()) v["err"] = d.Err;
    if (!d.Filename.empty()) v["path"] = joinPath(d.Dir, d.Filename);
    v["conns"] = d.Conns;
    v["peers"] = peers;
    v["retry"] = d.Retries;
    v["seedStopped"] = d.SeedStopped;
    v["uploadSpeed"] = uploadSpeed;
    v["uploaded"] = d.Uploaded;
    v["createdAt"] = d.CreatedAt;
    v["priority"] = d.Priority;
    tasks.push_back(std::move(v));
    counts[d.Status] += 1;
    if (downloading) totalSpeed += speed;
    totalUpload += uploadSpeed;
  }

  ojson out = ojson::object();
  out["version"] = kVersion;
  out["settings"] = settingsToJSON(s);
  out["totalSpeed"] = totalSpeed;
  out["totalUpload"] = totalUpload;
  ojson c = ojson::object();
  for (const auto& [k, n] : counts) c[k] = n;
  out["counts"] = std::move(c);
  out["tasks"] = std::move(tasks);
  out["downloadDir"] = s.DownloadDir;
  out["defaultStatus"] = defaultStatusToJSON(ds);
  return out;
}

void handleStatus(Manager& m, const httplib::Request&, httplib::Response& res) {
  lastWebPollNano.store(unixNowNanos());
  writeJSON(res, snapshotStatus(m));
}

}  // namespace bdx
