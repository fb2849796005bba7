/*
 * Builds the once-a-second status answer in two stages. snapshotStatus copies settings, desktop
 * state, extension pairing and each task's fields into plain view structs, holding each task's
 * mutex only while copying. Outside the lock it derives ETA, percent, retry countdown, totals and
 * queue places. statusJSON then writes that view as JSON, leaving out empty optional keys.
 * handleStatus stamps the poll time read by webUIRecentlyActive before answering.
 */
#include "api/status.h"

#include <algorithm>

#include "api/api.h"
#include "api/handlers.h"
#include "api/process_values.h"
#include "http/github.h"
#include "base/json_writer.h"
#include "base/link_display.h"
#include "base/strutil.h"
#include "api/desktop_port.h"

namespace bdx {

// Written by handleStatus on every request and read from other threads, hence atomic rather than
// locked.
std::atomic<int64_t> lastWebPollNano{0};

bool webUIRecentlyActive() {
  int64_t last = lastWebPollNano.load();
  // 4'000'000'000 ns is 4 s and the test is strict: a poll at t counts until just before t+4 s. A
  // value of 0 means no poll yet and is never active.
  return last > 0 && unixNowNanos() - last < 4'000'000'000LL;
}

statusView snapshotStatus(Manager& m) {
  statusView out;
  out.version = kVersion;
#ifdef _WIN32
  out.platform = "windows";
#else
  out.platform = "linux";
#endif
  out.settings = m.GetSettings();
  // Reports the registration the desktop actually holds, not the stored flag, so the page shows
  // what is really in effect.
  out.settings.Autostart = desktopPort().autoStartEnabled();
  out.defaults = currentDefaultStatus();
  out.downloadDir = out.settings.DownloadDir;
  out.extensionRequests = m.pairing().pendingList();
  const auto seen = m.pairing().contacts();
  out.chromeExtensionSeen = seen.chrome;
  out.firefoxExtensionSeen = seen.firefox;

  auto list = m.tasksInOrder();
  out.tasks.reserve(list.size());
  // Indexes into out.tasks, not task pointers, so sorting can read the copied priority without
  // locking again.
  std::vector<size_t> queued;  // places in out.tasks
  std::vector<char> aside;     // by place in out.tasks: stepped aside for lack of data
  // One clock reading for all tasks, so every retry countdown is measured from the same moment.
  const int64_t nowMs = unixNowNanos() / 1'000'000;
  for (const auto& t : list) {
    taskView v;
    int64_t total, retryAtMs;
    TaskStatus st;
    std::string dir;
    {
      // One short hold per task: copy what the view needs, nothing more.
      std::lock_guard lk(t->mu);
      const taskData& d = t->data;
      v.id = d.ID;
      v.kind = std::string(kindName(d.Kind));
      v.url = linkWithoutPassword(d.URL);
      v.filename = d.Filename;
      if (v.filename.empty()) v.name = d.shownName();
      st = d.Status;
      v.status = d.statusText();
      total = d.Total;
      v.downloaded = t->downloadedLocked();
      v.speed = t->speed;
      v.peers = t->peers;
      v.uploadSpeed = t->uploadSpeed;
      v.blocks = t->pieceMapLocked(16);
      v.err = d.Err;
      dir = d.Dir;
      v.conns = d.Conns;
      v.retry = d.Retries;
      v.seedStopped = d.SeedStopped;
      v.uploaded = d.Uploaded;
      v.createdAt = d.CreatedAt;
      v.priority = d.Priority;
      // A task is only reported stalled while it is downloading.
      v.stalled = st == status::Downloading && t->stalledLocked();
      retryAtMs = t->retryAtMs;
      v.session = !d.Cookie.empty() || !d.SourceCookie.empty();
      v.checksum = d.Checksum;
      v.check = d.Check;
      v.notice = d.Notice;
      // Torrents and unprobed links count as resumable; once probed, an HTTP task needs the server
      // to support ranges.
      v.resumable = d.isBT() || !d.Probed || d.RangeOK;
      if (d.isBT()) {
        // Metadata waiting wins over file choice; "files" needs a known size and a task that is
        // not done.
        if (st == status::Downloading && t->btMetaWait) v.stage = "metadata";
        else if (d.PickFiles && d.Total >= 0 && st != status::Done) v.stage = "files";
        v.sequential = d.Sequential;
      }
    }
    const bool downloading = st == status::Downloading;
    v.total = total;
    // Whole remaining units over speed, integer division: total 1000, downloaded 400, speed 200
    // gives 3. It is -1 when not downloading, with no speed, or with an unknown total.
    v.eta = downloading && v.speed > 0 && total > 0 ? (total - v.downloaded) / v.speed : -1;
    // An unknown or zero total shows 0 % rather than dividing by zero.
    v.percent = total <= 0 ? 0.0 : static_cast<double>(v.downloaded) / static_cast<double>(total) * 100.0;
    // Checked on the password-stripped link copied above.
    v.accel = out.settings.GHAccel && isGHURL(v.url);
    if (!v.filename.empty()) v.path = joinPath(dir, v.filename);
    v.retryMax = out.settings.RetryTimes;
    // Rounds up to whole seconds: 1500 ms left gives (1500+999)/1000 = 2. A retry time already
    // past clamps to 0.
    if (st == status::Retrying && retryAtMs > 0)
      v.retryIn = std::max<int64_t>(0, (retryAtMs - nowMs + 999) / 1000);
    out.counts[v.status] += 1;
    if (st == status::Queued) queued.push_back(out.tasks.size());
    {
      // A separate short hold that reads only steppedAside, one entry per task in the same order
      // as out.tasks.
      std::lock_guard lk(t->mu);
      aside.push_back(t->steppedAside ? 1 : 0);
    }
    if (downloading) out.totalSpeed += v.speed;
    out.totalUpload += v.uploadSpeed;
    out.tasks.push_back(std::move(v));
  }
  // Queue places in the scheduler's order: higher priority first, then the
  // order of the list, from the copies just taken.
  std::stable_sort(queued.begin(), queued.end(),
                   [&](size_t a, size_t b) { return out.tasks[a].priority > out.tasks[b].priority; });
  // After the stable sort by priority, tasks that stepped aside move behind the rest, keeping
  // priority order within each group. Example: A(p0), B(p5, aside), C(p5) sorts to B, C, A and
  // partitions to C, A, B.
  std::stable_partition(queued.begin(), queued.end(), [&](size_t i) { return !aside[i]; });
  // Places start at 1; tasks that are not queued keep 0.
  for (size_t i = 0; i < queued.size(); ++i) out.tasks[queued[i]].queuePos = static_cast<int64_t>(i) + 1;
  return out;
}

std::string statusJSON(const statusView& s) {
  std::string out;
  // A rough size guess, so typical answers are written without regrowing the string.
  out.reserve(2048 + s.tasks.size() * 640);
  JsonWriter w(out);
  w.beginObject();
  w.field("version", s.version);
  w.field("platform", s.platform);
  w.key("settings");
  writeSettings(w, s.settings, true);
  w.field("totalSpeed", s.totalSpeed);
  w.field("totalUpload", s.totalUpload);
  w.key("counts").beginObject();
  // std::map iterates by key, so count keys come out in alphabetical order.
  for (const auto& [k, n] : s.counts) w.field(k, n);
  w.endObject();
  w.key("tasks").beginArray();
  for (const auto& v : s.tasks) {
    w.beginObject();
    w.field("id", v.id).field("kind", v.kind).field("url", v.url).field("filename", v.filename);
    if (!v.name.empty()) w.field("name", v.name);
    w.field("status", v.status).field("total", v.total).field("downloaded", v.downloaded);
    w.field("percent", v.percent).field("speed", v.speed).field("eta", v.eta);
    w.key("blocks").beginArray();
    for (double b : v.blocks) w.value(b);
    w.endArray();
    w.field("accel", v.accel);
    if (!v.err.empty()) w.field("err", v.err);
    if (!v.path.empty()) w.field("path", v.path);
    w.field("conns", v.conns).field("peers", v.peers).field("retry", v.retry);
    w.field("seedStopped", v.seedStopped).field("uploadSpeed", v.uploadSpeed).field("uploaded", v.uploaded);
    w.field("createdAt", v.createdAt).field("priority", v.priority);
    w.field("retryMax", v.retryMax).field("retryIn", v.retryIn).field("queuePos", v.queuePos);
    w.field("stalled", v.stalled);
    if (v.session) w.field("session", true);
    // Torrent-only and HTTP-only keys are written only for their own kind.
    if (v.kind == "bt") w.field("stage", v.stage).field("sequential", v.sequential);
    if (v.kind == "http") {
      w.field("resumable", v.resumable);
      if (!v.checksum.empty()) w.field("checksum", v.checksum);
      if (!v.check.empty()) w.field("check", v.check);
      if (!v.notice.empty()) w.field("notice", v.notice);
    }
    w.endObject();
  }
  w.endArray();
  w.field("downloadDir", s.downloadDir);
  w.key("defaultStatus").beginObject();
  w.field("magnet", s.defaults.magnet).field("torrent", s.defaults.torrent).field("protocol", s.defaults.protocol);
  w.field("isDefault", s.defaults.isDefault);
  w.endObject();
  // The extension keys are omitted while there is nothing to report.
  if (!s.extensionRequests.empty()) {
    w.key("extensionRequests").beginArray();
    for (const auto& o : s.extensionRequests) w.value(o);
    w.endArray();
  }
  if (s.chromeExtensionSeen || s.firefoxExtensionSeen) {
    w.key("extensionSeen").beginObject();
    w.field("chrome", s.chromeExtensionSeen).field("firefox", s.firefoxExtensionSeen);
    w.endObject();
  }
  w.endObject();
  return out;
}

void handleStatus(Manager& m, const httplib::Request&, httplib::Response& res) {
  // Stamped before the snapshot is built, so this request itself counts as recent activity.
  lastWebPollNano.store(unixNowNanos());
  res.status = 200;
  res.set_content(statusJSON(snapshotStatus(m)) + "\n", "application/json; charset=utf-8");
}

}  // namespace bdx
