#include "engine/manager.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/http_client.h"
#include "engine/limiter.h"
#include "engine/state_file.h"
#include "engine/strutil.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

Manager::~Manager() = default;

static void makeFolder(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::path p = platform::pathFromUtf8(dir);
  // Only a folder made here gets its mode: one that exists keeps the
  // permissions its owner gave it (a private 0700 folder stays private).
  if (fs::exists(p, ec)) return;
  if (fs::create_directories(p, ec)) fs::permissions(p, fs::perms(0755), fs::perm_options::replace, ec);
}

static std::string stateFilePath(const std::string& stateDir, const char* name) {
  return platform::pathToUtf8(platform::pathFromUtf8(stateDir) / name);
}

std::unique_ptr<Manager> Manager::NewManager(const std::string& stateDir) {
  std::unique_ptr<Manager> m(new Manager());
  m->stateDir = stateDir;
  m->settings = defaultSettings();
  m->limiter_ = std::make_unique<Limiter>();

  stateFile st;
  st.settings = m->settings;
  std::string path = stateFilePath(stateDir, kStateFileName);
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    if (decodeState(text, st)) {
      m->settings = st.settings;
      m->pairing.load(st.extensionOrigins);
      for (auto& d : st.tasks) {
        if (d.Status == status::Downloading || d.Status == status::Queued || d.Status == status::Retrying)
          d.Status = status::Paused;
        repairTaskRecord(d);
        // A record without an id, or with one already taken, could never be
        // addressed; it keeps its data under a fresh id instead of being lost.
        if (d.ID.empty() || m->tasks.count(d.ID)) d.ID = newID();
        auto t = std::make_shared<Task>(std::move(d));
        // The upload total is old news: only what is added from now on is speed.
        t->lastUpBytes = t->data.Uploaded;
        m->order.push_back(t->data.ID);
        m->tasks.emplace(t->data.ID, std::move(t));
      }
    } else if (!text.empty()) {
      // The next save replaces the file; keep what could not be read for the user.
      std::string keep = path + ".unreadable-" + std::to_string(unixNow());
      std::error_code ec;
      fs::copy_file(platform::pathFromUtf8(path), platform::pathFromUtf8(keep), ec);
      fs::permissions(platform::pathFromUtf8(keep), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace, ec);
      m->settings = defaultSettings();
    }
  }
  if (m->settings.MaxConcurrent < 1) m->settings.MaxConcurrent = 3;
  if (m->settings.DefaultConns < 1 || m->settings.DefaultConns > 32) m->settings.DefaultConns = 16;
  m->settings = sanitizeSettings(m->settings);

  m->refreshHTTPClient();
  m->limiter_->SetRateKB(m->settings.SpeedLimitKB);
  m->setBTRateLimit(m->settings.SpeedLimitKB);
  m->setBTUploadLimit(m->settings.BTUploadLimitKB);
  makeFolder(m->settings.DownloadDir);
  return m;
}

Settings Manager::GetSettings() const {
  std::lock_guard lk(mu);
  return settings;
}

int64_t Manager::defaultPriority() const {
  std::lock_guard lk(mu);
  return std::clamp<int64_t>(settings.DefaultPriority, -1, 1);
}

void Manager::UpdateSettings(const std::function<void(Settings&)>& change) {
  {
    std::lock_guard lk(mu);
    Settings s = settings;
    change(s);
    settings = sanitizeSettings(std::move(s));
  }
  Settings s = GetSettings();
  limiter_->SetRateKB(s.SpeedLimitKB);
  setBTRateLimit(s.SpeedLimitKB);
  setBTUploadLimit(s.BTUploadLimitKB);
  refreshHTTPClient();
  makeFolder(s.DownloadDir);
  save();
  pump();
}

std::vector<TaskPtr> Manager::tasksInOrder() const {
  std::lock_guard lk(mu);
  std::vector<TaskPtr> out;
  out.reserve(order.size());
  for (const auto& id : order) {
    auto it = tasks.find(id);
    if (it != tasks.end()) out.push_back(it->second);
  }
  return out;
}

// Saves are group-committed: a caller waits until a save that began after its
// request has finished. Each save takes its snapshot inside the one-writer
// section, so the file never goes back to an older state, and a burst of
// callers costs one or two writes instead of one each.
void Manager::save() {
  std::unique_lock lk(saveMu);
  const uint64_t mine = ++saveRequested;
  while (saveCompleted < mine) {
    if (saveWriting) {
      saveCv.wait(lk);
      continue;
    }
    saveWriting = true;
    const uint64_t upTo = saveRequested;
    lk.unlock();
    doSave();
    lk.lock();
    saveWriting = false;
    saveCompleted = upTo;
    saveCv.notify_all();
  }
}

void Manager::doSave() {
  stateFile st;
  std::vector<TaskPtr> list;
  {
    std::lock_guard lk(mu);
    st.settings = settings;
    list.reserve(order.size());
    for (const auto& id : order) {
      auto it = tasks.find(id);
      if (it != tasks.end()) list.push_back(it->second);
    }
  }
  st.extensionOrigins = pairing.approvedList();
  st.tasks.reserve(list.size());
  std::vector<std::shared_ptr<platform::RandomAccessFile>> parts;
  for (const auto& t : list) {
    std::lock_guard lk(t->mu);
    st.tasks.push_back(t->data);
    if (t->part) parts.push_back(t->part);
  }
  // Every byte the copied counts include was written before they were copied:
  // syncing the partial files now puts all of it on disk before the state file
  // says it is there. One sync per file covers every save coalesced into this
  // one. Should a sync fail, nothing is written; the next save tries again.
  for (const auto& f : parts)
    if (!f->sync()) return;
  std::string text;
  try {
    text = encodeState(st);
  } catch (...) {
    return;
  }
  std::string err;
  // Private: the links it holds may carry access tokens.
  platform::writeFileAtomically(stateFilePath(stateDir, kStateFileName), stateFilePath(stateDir, kStateTmpName),
                                text, err, 0600);
}

void Manager::autosaveTick() {
  if (dirty.exchange(false)) save();
}

void Manager::autosave() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    autosaveTick();
  }
}

void Manager::samplerTick() {
  std::vector<TaskPtr> list;
  {
    std::lock_guard lk(mu);
    list.reserve(tasks.size());
    for (const auto& [id, t] : tasks) list.push_back(t);
  }
  bool anyDownloading = false;
  for (const auto& t : list) {
    bool bt;
    {
      std::lock_guard lk(t->mu);
      bt = t->data.isBT();
    }
    if (bt) refreshBTStats(t);
    std::lock_guard lk(t->mu);
    // HTTP speed comes from the bytes received, which grow with every chunk
    // that arrives; the written count moves in batches and would flicker.
    int64_t c = bt ? t->btDone : t->received.load(std::memory_order_relaxed);
    if (t->data.Status == status::Downloading) {
      t->speed = std::max<int64_t>(0, c - t->lastBytes);
      t->quietTicks = t->speed > 0 ? 0 : t->quietTicks + 1;
      anyDownloading = true;
    } else {
      t->speed = 0;
      t->quietTicks = 0;
    }
    t->lastBytes = c;
    if (bt) {
      int64_t up = t->data.Uploaded - t->lastUpBytes;
      t->uploadSpeed = up > 0 ? up : 0;
      t->lastUpBytes = t->data.Uploaded;
    } else {
      t->uploadSpeed = 0;
    }
  }
  if (anyDownloading) markDirty();
}

void Manager::sampler() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    samplerTick();
  }
}

}  // namespace bdx
