#include "engine/state_saver.h"

#include <chrono>
#include <vector>

#include "base/waits.h"
#include "engine/engine_events.h"
#include "engine/extension_pairing.h"
#include "engine/settings_box.h"
#include "engine/state_file.h"
#include "engine/task_store.h"
#include "platform/platform.h"

namespace bdx {

StateSaver::StateSaver(std::string stateDir, const TaskStore& store, const SettingsBox& settings,
                       const ExtensionPairing& pairing, EngineEvents& events)
    : stateDir_(std::move(stateDir)), store_(store), settings_(settings), pairing_(pairing), events_(events) {}

StateSaver::~StateSaver() { stop(); }

// A caller waits until a save that began after its request has finished. Each
// save takes its snapshot inside the one-writer section, so the file never
// goes back to an older state, and a burst of callers costs one or two writes
// instead of one each.
void StateSaver::save() {
  std::unique_lock lk(mu_);
  const uint64_t mine = ++requested_;
  while (completed_ < mine) {
    if (writing_) {
      cv_.wait(lk);
      continue;
    }
    writing_ = true;
    const uint64_t upTo = requested_;
    lk.unlock();
    write();
    lk.lock();
    writing_ = false;
    completed_ = upTo;
    cv_.notify_all();
  }
}

void StateSaver::write() {
  stateFile st;
  st.settings = settings_.get();
  st.extensionOrigins = pairing_.approvedList();
  const auto seen = pairing_.contacts();
  st.chromeExtensionSeen = seen.chrome;
  st.firefoxExtensionSeen = seen.firefox;
  const std::vector<TaskPtr> list = store_.inOrder();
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
  const auto dir = platform::pathFromUtf8(stateDir_);
  std::string err;
  // Private: the links it holds may carry access tokens.
  if (platform::writeFileAtomically(platform::pathToUtf8(dir / kStateFileName), platform::pathToUtf8(dir / kStateTmpName),
                                    text, err, 0600))
    events_.tasksChanged();
}

void StateSaver::autosaveTick() {
  if (dirty_.exchange(false)) save();
}

void StateSaver::start() {
  if (autosave_.joinable()) return;
  autosave_ = std::jthread([this](std::stop_token stop) {
    while (sleepFor(stop, std::chrono::seconds(2))) autosaveTick();
  });
}

void StateSaver::stop() {
  if (autosave_.joinable()) {
    autosave_.request_stop();
    autosave_.join();
  }
}

}  // namespace bdx
