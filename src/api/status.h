// The status snapshot that the page reads once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/assoc_cache.h"
#include "engine/settings.h"

namespace bdx {

class Manager;

struct taskView {
  std::string id, kind, url, filename, status;
  // While `filename` is empty: the name the task goes by until the probe
  // chooses one (taskData::shownName); left out when empty.
  std::string name;
  int64_t total = 0, downloaded = 0;
  double percent = 0;
  int64_t speed = 0, eta = -1;
  std::vector<double> blocks;
  bool accel = false;
  std::string err;   // left out when empty
  std::string path;  // left out when empty
  int64_t conns = 0, peers = 0, retry = 0;
  bool seedStopped = false;
  int64_t uploadSpeed = 0, uploaded = 0, createdAt = 0, priority = 0;
  // Why a task waits, for the page: the automatic retries allowed, the seconds
  // until the pending retry (-1 unless retrying), the place in the queue (1 is
  // next, 0 unless queued), and a downloading task that gets no data.
  int64_t retryMax = 0, retryIn = -1, queuePos = 0;
  bool stalled = false;
  // The task carries the browser's cookies; their values are never shown.
  bool session = false;
  // A torrent task: "metadata" while its run waits for the metadata, "files"
  // while it waits for the user's choice of files (once they are known), else empty.
  std::string stage;
  bool sequential = false;
  // An HTTP task: the checksum the user gave ("sha256:…"), what the check
  // of the finished file found, a notice about the run (the file on the
  // server changed and the download started again), and whether a pause
  // keeps the progress (false once the probe found a server without ranges).
  std::string checksum, check, notice;
  bool resumable = true;
};

struct statusView {
  std::string version;
  // "linux" or "windows": the page shows only what this program's desktop does.
  std::string platform;
  Settings settings;
  int64_t totalSpeed = 0;
  int64_t totalUpload = 0;
  std::map<std::string, int64_t> counts;
  std::vector<taskView> tasks;
  std::string downloadDir;
  defaultStatus defaults;
  // Firefox extensions waiting for the user to allow them (left out while none).
  std::vector<std::string> extensionRequests;
  // When Brindlex's extension last reached the program (key "extensionSeen":
  // {"chrome": …, "firefox": …}, left out until one has), Unix seconds, 0 for never.
  int64_t chromeExtensionSeen = 0, firefoxExtensionSeen = 0;
};

// Time of the latest /api/status request in Unix nanoseconds; 0 until the first.
extern std::atomic<int64_t> lastWebPollNano;

// True while the page polled within the last 4 seconds.
bool webUIRecentlyActive();

statusView snapshotStatus(Manager& m);
// The view as the JSON that /api/status answers, keys in record order.
std::string statusJSON(const statusView& v);

}  // namespace bdx
