// The one shared BitTorrent client: creation on first use, live rate limits,
// and the rebuild after a port, DHT or encryption change.
#include <thread>

#include "bt/bt_engine.h"
#include "bt/bt_state.h"

namespace bdx {

Result<std::shared_ptr<BTEngine>> Manager::btClient() {
  std::lock_guard bl(btMu);
  if (btCl) return {btCl, std::nullopt};
  Settings s = GetSettings();
  BTConfig cfg;
  cfg.dataDir = s.DownloadDir;
  cfg.downRate = btLim.rate.load();
  cfg.upRate = btUpLim.rate.load();
  cfg.dht = s.BTDHT;
  cfg.port = s.BTPort;
  cfg.crypto = s.BTCrypto;
  cfg.trackerProxy = httpProxyFunc(s);
  cfg.noUTP = btTestNoUTP();
  auto r = BTEngine::create(cfg);
  if (!r.ok()) return r;
  btCl = r.value;
  return r;
}

void Manager::applyBTRateLimits() {
  // Under btMu, so a client being created meanwhile is updated once it exists
  // instead of keeping the limits it read before the change.
  std::lock_guard bl(btMu);
  if (btCl) btCl->setRateLimits(btLim.rate.load(), btUpLim.rate.load());
}

void Manager::resetBTClientIfIdle() {
  {
    // The idleness test and the teardown share one hold of btMu: a torrent
    // that starts meanwhile waits for the next client instead of being handed
    // the one about to close.
    std::lock_guard bl(btMu);
    std::vector<TaskPtr> list;
    {
      std::lock_guard lk(mu);
      for (const auto& id : order) {
        auto it = tasks.find(id);
        if (it == tasks.end()) continue;
        std::lock_guard tl(it->second->mu);
        const taskData& d = it->second->data;
        if (d.isBT() && (d.Status == status::Downloading || d.Status == status::Queued)) return;
        list.push_back(it->second);
      }
    }
    if (!btCl) return;
    std::shared_ptr<BTEngine> old = std::move(btCl);
    btCl.reset();
    // Closing the client ends every torrent in it; the handles are only forgotten.
    for (const auto& t : list) {
      std::shared_ptr<btState> st;
      {
        std::lock_guard tl(t->mu);
        st = t->bt;
      }
      if (st) st->take();
    }
    // Closed before btMu is released so the new client finds the port free.
    old->close();
  }
  std::thread([this] { attachDoneBTSeeds(); }).detach();
}

bool Manager::adoptBTHandle(const std::shared_ptr<BTEngine>& cl, const TaskPtr& t, const std::shared_ptr<BTHandle>& h,
                            bool onlyIfNone) {
  std::string id;
  {
    std::lock_guard tl(t->mu);
    id = t->data.ID;
  }
  std::lock_guard bl(btMu);
  if (btCl != cl) return false;
  {
    std::lock_guard lk(mu);
    auto it = tasks.find(id);
    if (it == tasks.end() || it->second != t) return false;
  }
  std::lock_guard tl(t->mu);
  if (!t->bt) t->bt = std::make_shared<btState>();
  // The holder's lock is a leaf; taking it here keeps the handle and its upload
  // base in step for refreshBTStats, which compares both under the task's lock.
  if (onlyIfNone && t->bt->get()) return false;
  t->bt->set(h);
  t->btSessUp = 0;
  return true;
}

}  // namespace bdx
