// The one shared BitTorrent client: creation on first use, live rate limits,
// and the rebuild after a port, DHT or encryption change.

#include "bt/bt_runner.h"
#include "bt/bt_state.h"
#include "engine/scheduler.h"
#include "engine/settings_box.h"
#include "engine/task_store.h"
#include "http/netcfg.h"

namespace bdx {

BtRunner::BtRunner(const EngineParts& parts, ClientMaker makeClient)
    : parts_(parts), makeClient_(std::move(makeClient)) {}

BtRunner::~BtRunner() { stop(); }

void BtRunner::stop() {
  stopped_.store(true);
  passes_.closeAndJoin();
  std::shared_ptr<BTEngine> old;
  {
    std::lock_guard bl(clientMu_);
    old = std::move(client_);
    client_.reset();
  }
  if (old) old->close();
}

// A limit in KiB per second as the client takes it.
static int64_t bytesPerSecond(int64_t kib) { return kib <= 0 ? 0 : kib * 1024; }

void BtRunner::settingsChanged(const Settings& s) {
  downRate_.store(bytesPerSecond(s.SpeedLimitKB));
  upRate_.store(bytesPerSecond(s.BTUploadLimitKB));
  applyRateLimits();
}

Result<std::shared_ptr<BTEngine>> BtRunner::client() {
  std::lock_guard bl(clientMu_);
  if (client_) return {client_, std::nullopt};
  if (stopped_.load()) return {nullptr, "程序正在退出"};
  Settings s = parts_.settings.get();
  BTConfig cfg;
  cfg.dataDir = s.DownloadDir;
  cfg.downRate = downRate_.load();
  cfg.upRate = upRate_.load();
  cfg.dht = s.BTDHT;
  cfg.port = s.BTPort;
  cfg.crypto = s.BTCrypto;
  cfg.trackerProxy = trackerProxyOf(s);
  cfg.noUTP = btTestNoUTP();
  cfg.noLSD = btTestNoLSD();
  auto r = makeClient_(cfg);
  if (!r.ok()) return r;
  client_ = r.value;
  return r;
}

std::shared_ptr<BTEngine> BtRunner::currentClient() {
  std::lock_guard bl(clientMu_);
  return client_;
}

void BtRunner::applyRateLimits() {
  // Under clientMu_, so a client being created meanwhile is updated once it
  // exists instead of keeping the limits it read before the change.
  std::lock_guard bl(clientMu_);
  if (client_) client_->setRateLimits(downRate_.load(), upRate_.load());
}

void BtRunner::restartClientIfIdle() {
  {
    // The idleness test and the teardown share one hold of clientMu_: a
    // torrent that starts meanwhile waits for the next client instead of
    // being handed the one about to close.
    std::lock_guard bl(clientMu_);
    bool busy = false;
    const std::vector<TaskPtr> list = parts_.store.select([&](const taskData& d) {
      if (d.isBT() && (d.Status == status::Downloading || d.Status == status::Queued)) busy = true;
      return true;
    });
    if (busy || !client_) return;
    std::shared_ptr<BTEngine> old = std::move(client_);
    client_.reset();
    // Closing the client ends every torrent in it; the handles are only forgotten.
    for (const auto& t : list) {
      std::shared_ptr<btState> st;
      {
        std::lock_guard tl(t->mu);
        st = t->bt;
      }
      if (st) st->take();
    }
    // Closed before clientMu_ is released so the new client finds the port free.
    old->close();
  }
  passes_.spawn([this] { attachDoneSeeds(); });
}

bool BtRunner::adoptHandle(const std::shared_ptr<BTEngine>& cl, const TaskPtr& t, const std::shared_ptr<BTHandle>& h,
                           bool onlyIfNone) {
  std::lock_guard bl(clientMu_);
  if (client_ != cl || !parts_.store.contains(t)) return false;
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
