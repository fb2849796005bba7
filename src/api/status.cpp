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

  const auto all = m.tasksInOrder();
  ojson tasks = ojson::array();
  tasks.get_ref<ojson::array_t&>().reserve(all.size());
  std::map<std::string, int64_t> counts;
  int64_t totalSpeed = 0, totalUpload = 0;
  for (const auto& t : all) {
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
    // Members are appended in record order straight into the object: with a
    // thousand tasks, the key look-up of operator[] is a good part of the cost.
    ojson v = ojson::object();
    auto& o = v.get_ref<ojson::object_t&>();
    o.reserve(22);
    auto put = [&o](const char* key, ojson value) { o.emplace_back(key, std::move(value)); };
    put("id", d.ID);
    put("kind", d.kind());
    put("url", d.URL);
    put("filename", d.Filename);
    put("status", d.Status);
    put("total", d.Total);
    put("downloaded", downloaded);
    put("percent", d.Total <= 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(d.Total) * 100.0);
    put("speed", speed);
    put("eta", eta);
    put("blocks", std::move(blocks));
    put("accel", s.GHAccel && isGHURL(d.URL));
    if (!d.Err.empty()) put("err", d.Err);
    if (!d.Filename.empty()) put("path", joinPath(d.Dir, d.Filename));
    put("conns", d.Conns);
    put("peers", peers);
    put("retry", d.Retries);
    put("seedStopped", d.SeedStopped);
    put("uploadSpeed", uploadSpeed);
    put("uploaded", d.Uploaded);
    put("createdAt", d.CreatedAt);
    put("priority", d.Priority);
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
