#include "engine/manager.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/state_file.h"
#include "base/strutil.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;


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

Manager::Manager(const std::string& stateDir, Settings s)
    : stateDir_(stateDir),
      settings_(std::move(s)),
      saver_(stateDir_, store_, settings_, pairing_, events_),
      scheduler_(store_, saver_, settings_) {}

Manager::~Manager() { stop(); }

std::unique_ptr<Manager> Manager::NewManager(const std::string& stateDir, const RunnerFactory& makeRunners) {
  Settings settings = defaultSettings();
  stateFile st;
  st.settings = settings;
  bool loaded = false;
  const std::string path = stateFilePath(stateDir, kStateFileName);
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    if (decodeState(text, st)) {
      settings = st.settings;
      loaded = true;
    } else if (!text.empty()) {
      // The next save replaces the file; keep what could not be read for the user.
      std::string keep = path + ".unreadable-" + std::to_string(unixNow());
      std::error_code ec;
      fs::copy_file(platform::pathFromUtf8(path), platform::pathFromUtf8(keep), ec);
      fs::permissions(platform::pathFromUtf8(keep), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace, ec);
    }
  }
  settings = loadedSettings(std::move(settings));

  std::unique_ptr<Manager> m(new Manager(stateDir, std::move(settings)));
  if (loaded) {
    m->pairing_.load(st.extensionOrigins);
    m->pairing_.loadContacts({st.chromeExtensionSeen, st.firefoxExtensionSeen});
    for (auto& d : st.tasks) {
      if (d.Status == status::Downloading || d.Status == status::Queued || d.Status == status::Retrying)
        d.Status = status::Paused;
      repairTaskRecord(d);
      // A record without an id, or with one already taken, could never be
      // addressed; it keeps its data under a fresh id instead of being lost.
      if (d.ID.empty() || m->store_.get(d.ID)) d.ID = newID();
      auto t = std::make_shared<Task>(std::move(d));
      // The upload total is old news: only what is added from now on is speed.
      t->lastUpBytes = t->data.Uploaded;
      m->store_.append(t);
    }
  }
  EngineParts parts{m->stateDir_, m->store_, m->saver_, m->scheduler_, m->settings_, m->events_};
  if (makeRunners) m->runners_ = makeRunners(parts);
  m->scheduler_.setRunners(m->runners_.http.get(), m->runners_.torrent.get());
  const Settings now = m->settings_.get();
  if (m->runners_.http) m->runners_.http->settingsChanged(now);
  if (m->runners_.torrent) m->runners_.torrent->settingsChanged(now);
  makeFolder(now.DownloadDir);
  return m;
}

void Manager::start() {
  if (started_ || stopped_) return;
  started_ = true;
  saver_.start();
  scheduler_.start();
  if (runners_.http) runners_.http->start();
  if (runners_.torrent) runners_.torrent->start();
}

void Manager::stop() {
  if (stopped_) return;
  stopped_ = true;
  shutdown_.request_stop();
  scheduler_.stop();
  if (runners_.http) runners_.http->stop();
  if (runners_.torrent) runners_.torrent->stop();
  saver_.stop();
  saver_.save();
}

int64_t Manager::defaultPriority() const { return std::clamp<int64_t>(settings_.get().DefaultPriority, -1, 1); }

void Manager::UpdateSettings(const std::function<void(Settings&)>& change) {
  const Settings s = settings_.update(change);
  if (runners_.http) runners_.http->settingsChanged(s);
  if (runners_.torrent) runners_.torrent->settingsChanged(s);
  makeFolder(s.DownloadDir);
  save();
  pump();
}

void Manager::resetBTClientIfIdle() {
  if (runners_.torrent) runners_.torrent->restartClientIfIdle();
}

}  // namespace bdx
