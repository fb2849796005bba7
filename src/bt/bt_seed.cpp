#include "bt/bt_seed.h"

#include "app/startup_log.h"
#include "bt/bt_intake.h"
#include "bt/bt_state.h"

namespace bdx {

bool seedRatioReached(const taskData& d, const Settings& s) {
  return d.Status == status::Done && !d.SeedStopped && s.SeedMode == "ratio" && d.Total > 0 &&
         static_cast<double>(d.Uploaded) >= static_cast<double>(d.Total) * s.SeedRatio;
}

BTStats refreshBTStatsOf(Manager& m, const TaskPtr& t, const std::shared_ptr<BTHandle>& h) {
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
  if (grew) m.markDirty();

  Settings set = m.GetSettings();
  if (!seedRatioReached(snap, set)) return s;
  {
    std::lock_guard lk(t->mu);
    if (t->data.SeedStopped) return s;  // a concurrent refresh got there first
    t->data.SeedStopped = true;
  }
  slogf("bt task %s reached seed ratio %.2f (uploaded %lld / total %lld), stopping seed", snap.ID.c_str(),
        set.SeedRatio, static_cast<long long>(snap.Uploaded), static_cast<long long>(snap.Total));
  takeAndDrop(t);
  m.save();
  return s;
}

void Manager::refreshBTStats(const TaskPtr& t) {
  if (auto h = btHandleOf(t)) refreshBTStatsOf(*this, t, h);
}

void Manager::attachDoneBTSeeds() {
  std::vector<TaskPtr> list;
  {
    std::lock_guard lk(mu);
    for (const auto& id : order) {
      auto it = tasks.find(id);
      if (it == tasks.end()) continue;
      std::lock_guard tl(it->second->mu);
      const taskData& d = it->second->data;
      if (d.isBT() && d.Status == status::Done && !d.SeedStopped) list.push_back(it->second);
    }
  }
  for (const auto& t : list) {
    if (btHandleOf(t)) continue;
    auto cl = btClient();
    if (!cl.ok()) return;
    const taskData d = t->snapshot();
    if (d.TorrentFile.empty() && d.Magnet.empty()) continue;
    BTDescribed desc = describeBTTask(stateDir, d);
    if (!desc.description) continue;
    // Seeding goes on from where the content lies: the placed root, or for a
    // torrent finished before roots were recorded, its name.
    BTRootChoice root;
    root.fixed = d.BTRoot.empty() ? d.Filename : d.BTRoot;
    auto added = cl.value->add(*desc.description, d.Dir, root);
    if (!added.ok()) continue;
    if (!adoptBTHandle(cl.value, t, added.value, true)) {
      // Removed meanwhile, already seeding, or the client was rebuilt (which
      // starts a pass of its own).
      btDrop(*added.value);
      continue;
    }
    btDownloadAll(*added.value);
  }
}

}  // namespace bdx
