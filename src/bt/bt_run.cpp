// The life of one torrent download: add it to the shared client, wait for its
// metadata, follow it once a second (and on the engine's word that it has
// finished) until nothing is missing, and leave it in the client to seed. Also
// the BitTorrent side of removing a task.
#include <chrono>
#include <filesystem>

#include "bt/bt_choice.h"
#include "bt/bt_content.h"
#include "bt/bt_engine.h"
#include "bt/bt_runner.h"
#include "bt/bt_intake.h"
#include "bt/bt_seed.h"
#include "bt/bt_state.h"
#include "engine/filename.h"
#include "engine/engine_events.h"
#include "engine/scheduler.h"
#include "engine/state_saver.h"
#include "engine/task_store.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

BTDescribed describeBTTask(const std::string& stateDir, const taskData& d) {
  BTDescribed out;
  if (!d.TorrentFile.empty()) {
    auto bytes = readStoredTorrent(stateDir, d.TorrentFile);
    if (!bytes) {
      out.failure = "种子文件丢失，无法继续";
      return out;
    }
    auto mi = btLoadMetainfo(*bytes);
    if (!mi.ok()) {
      out.failure = "种子文件损坏，无法继续";
      return out;
    }
    auto desc = btDescriptionFromMetainfo(mi.value);
    if (!desc.ok()) {
      out.failure = "种子文件损坏，无法继续";
      return out;
    }
    out.description = desc.value;
    return out;
  }
  auto desc = btDescriptionFromMagnet(d.Magnet, defaultPublicTrackers());
  if (!desc.ok()) {
    out.failure = "磁力链接无效";
    return out;
  }
  out.description = desc.value;
  return out;
}

void BtRunner::dropHandle(const TaskPtr& t, const std::shared_ptr<BTHandle>& h) {
  std::shared_ptr<btState> st;
  {
    std::lock_guard lk(t->mu);
    st = t->bt;
  }
  if (st) st->dropIf(h);
}

void BtRunner::run(std::stop_token stop, const TaskPtr& t) {
  // The scheduler runs pump once this returns, whichever way it ends.
  auto fail = [&](const std::string& message) { parts_.scheduler.fail(t, message); };
  auto cl = client();
  if (!cl.ok()) {
    if (!stop.stop_requested()) fail("BT 引擎启动失败: " + *cl.err);
    return;
  }
  const taskData d = t->snapshot();
  const std::string& stateDir = parts_.stateDir;
  BTDescribed desc = describeBTTask(stateDir, d);
  if (!desc.description) {
    fail(desc.failure);
    return;
  }
  // A root placed by an earlier run holds this task's own data; a first run
  // takes a root that nothing on disk has yet.
  BTRootChoice root;
  root.fixed = d.BTRoot;
  root.fallback = d.Filename;
  root.place = [this, t](const std::string& wanted, bool folder) {
    std::string placed = parts_.store.claimTorrentRoot(t, wanted, folder);
    parts_.saver.markDirty();
    return placed;
  };
  // Until the metadata is known the task shows that it waits for it.
  struct MetaWait {
    const TaskPtr& t;
    explicit MetaWait(const TaskPtr& task) : t(task) { set(true); }
    ~MetaWait() { set(false); }
    void set(bool on) {
      std::lock_guard lk(t->mu);
      t->btMetaWait = on;
    }
  } metaWait(t);
  auto added = cl.value->add(*desc.description, d.Dir, root, choiceOf(d));
  if (!added.ok()) {
    if (!stop.stop_requested()) fail("BT 任务创建失败: " + *added.err);
    return;
  }
  const std::shared_ptr<BTHandle> h = added.value;
  if (!adoptHandle(cl.value, t, h, false)) {
    // Only a pause or removal (which cancel this run) lets the task leave the
    // table or the client be rebuilt meanwhile.
    btDrop(*h);
    return;
  }

  // A torrent that left the client without this run dropping it.
  auto lost = [&] {
    dropHandle(t, h);
    if (!stop.stop_requested()) fail("BT 任务创建失败: " + btStatsOf(*h).error);
  };

  // After a wait on the engine: whether the run goes on; a stopped run lets
  // go of the torrent, a lost one fails.
  auto goOn = [&](BTWait w) {
    if (w == BTWait::Cancelled) dropHandle(t, h);
    if (w == BTWait::Lost) lost();
    return w == BTWait::Ready;
  };

  if (d.BTRoot.empty()) parts_.saver.save();  // a metainfo's root is placed by now
  if (!goOn(btWaitMetadata(stop, *h))) return;
  metaWait.set(false);
  if (auto info = btInfoOf(*h)) {
    std::string name = sanitizeFilename(info->torrentName());
    {
      std::lock_guard lk(t->mu);
      // The size of what the user wants, which is what "done" waits for.
      t->data.Total = wantedTotal(t->data, *info);
      // The root, once placed, is the name the content has on disk.
      if (!t->data.BTRoot.empty()) t->data.Filename = t->data.BTRoot;
      else if (!name.empty()) t->data.Filename = name;
    }
    keepMagnetMetadata(stateDir, d, *h);
    parts_.saver.save();
  }
  applyChoice(t, *h);

  // The ticker runs once a second; a finish the engine reports also counts as
  // a tick at once, so a completed download is not left waiting for the next
  // second (nor kept from the next task in the queue).
  uint64_t seen = btEventCount(*h);
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (!btWaitEvent(stop, *h, seen, next)) {
      dropHandle(t, h);
      return;
    }
    seen = btEventCount(*h);
    for (auto now = std::chrono::steady_clock::now(); next <= now;) next += std::chrono::seconds(1);
    BTStats s = refreshStats(t, h);
    if (!s.valid) {
      lost();
      return;
    }
    if (!s.error.empty()) {
      // The engine stopped the torrent (disk full, no permission, ...): without
      // this the task would stay "downloading" for ever with no progress.
      dropHandle(t, h);
      if (!stop.stop_requested()) fail("BT 下载出错: " + s.error);
      return;
    }
    bool choicePending;
    {
      std::lock_guard lk(t->mu);
      choicePending = t->data.PickFiles;
    }
    // Nothing is wanted while the user has yet to choose: that is no finish.
    if (s.hasInfo && s.missing == 0 && !choicePending) {
      // Done means the whole content can be read from the file: opened,
      // moved or scanned at once, and intact should the program stop now.
      if (!goOn(btFlushToDisk(stop, *h))) return;
      bool finished = false;
      {
        std::lock_guard lk(t->mu);
        // A pause or removal that came with the last piece wins; the data
        // stays on disk for a resume.
        if (t->data.Status == status::Downloading && !stop.stop_requested()) {
          t->data.Status = status::Done;
          t->data.Err.clear();
          t->cancel.reset();
          finished = true;
        }
      }
      if (!finished) {
        dropHandle(t, h);
        return;
      }
      refreshStats(t, h);
      parts_.saver.save();
      parts_.events.taskCompleted(t);
      return;
    }
  }
}

void BtRunner::removed(const TaskPtr& t) {
  takeAndDrop(t);
  const taskData d = t->snapshot();
  std::string path = storedTorrentPath(parts_.stateDir, storedMetadataName(d));
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(platform::pathFromUtf8(path), ec);
}

}  // namespace bdx
