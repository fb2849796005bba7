#include "bt/bt_seed.h"

#include "platform/startup_log.h"
#include "bt/bt_choice.h"
#include "bt/bt_intake.h"
#include "bt/bt_runner.h"
#include "bt/bt_state.h"
#include "engine/settings_box.h"
#include "engine/state_saver.h"
#include "engine/task_store.h"

namespace bdx {

bool seedRatioReached(const taskData& d, const Settings& s) {
  return d.Status == status::Done && !d.SeedStopped && s.SeedMode == "ratio" && d.Total > 0 &&
         static_cast<double>(d.Uploaded) >= static_cast<double>(d.Total) * s.SeedRatio;
}

BTStats BtRunner::refreshStats(const TaskPtr& t, const std::shared_ptr<BTHandle>& h) {
  BTStats s = btStatsOf(*h);
  if (!s.valid) return s;
  bool grew = false;
  taskData snap;
  {
    std::lock_guard lk(t->mu);
    if (!t->bt || t->bt->get() != h) return s;
    t->btDone = s.done;
    t->peers = s.peers;
    // The base only moves forward: a count below it is an older answer that
    // arrived after a newer one (the sampler and the runner both refresh).
    if (s.uploaded > t->btSessUp) {
      t->data.Uploaded += s.uploaded - t->btSessUp;
      t->btSessUp = s.uploaded;
      grew = true;
    }
    snap = t->data;
  }
  if (grew) parts_.saver.markDirty();

  const Settings set = parts_.settings.get();
  if (!seedRatioReached(snap, set)) return s;
  {
    std::lock_guard lk(t->mu);
    if (t->data.SeedStopped) return s;  // a concurrent refresh got there first
    t->data.SeedStopped = true;
  }
  slogf("bt task %s reached seed ratio %.2f (uploaded %lld / total %lld), stopping seed", snap.ID.c_str(),
        set.SeedRatio, static_cast<long long>(snap.Uploaded), static_cast<long long>(snap.Total));
  takeAndDrop(t);
  parts_.saver.save();
  return s;
}

void BtRunner::sample(const TaskPtr& t) {
  if (auto h = btHandleOf(t)) refreshStats(t, h);
}

void BtRunner::start() {
  passes_.spawn([this] { attachDoneSeeds(); });
}

void BtRunner::attachDoneSeeds() {
  const std::vector<TaskPtr> list = parts_.store.select(
      [](const taskData& d) { return d.isBT() && d.Status == status::Done && !d.SeedStopped; });
  for (const auto& t : list) {
    if (stopped_.load()) return;
    if (btHandleOf(t)) continue;
    auto cl = client();
    if (!cl.ok()) return;
    const taskData d = t->snapshot();
    if (d.TorrentFile.empty() && d.Magnet.empty()) continue;
    BTDescribed desc = describeBTTask(parts_.stateDir, d);
    if (!desc.description) continue;
    // Seeding goes on from where the content lies: the placed root, or for a
    // torrent finished before roots were recorded, its name.
    BTRootChoice root;
    root.fixed = d.BTRoot.empty() ? d.Filename : d.BTRoot;
    auto added = cl.value->add(*desc.description, d.Dir, root, choiceOf(d));
    if (!added.ok()) continue;
    if (!adoptHandle(cl.value, t, added.value, true)) {
      // Removed meanwhile, already seeding, or the client was rebuilt (which
      // starts a pass of its own).
      btDrop(*added.value);
      continue;
    }
    applyChoice(t, *added.value);
  }
}

}  // namespace bdx
