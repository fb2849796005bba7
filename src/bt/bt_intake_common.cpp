// Registration and lookup of torrent tasks.
#include "engine/manager.h"

namespace bdx {

// Linear scan under the manager lock, locking each task in turn. Returns the first BT task with
// this hash, or nullptr.
TaskPtr Manager::findBTByHash(const std::string& infoHash) const {
  std::lock_guard lk(mu);
  for (const auto& [id, t] : tasks) {
    std::lock_guard tl(t->mu);
    if (t->data.isBT() && t->data.InfoHash == infoHash) return t;
  }
  return nullptr;
}

// Dir is always replaced by the configured download folder. save and pump run only after the
// manager lock is released.
void Manager::registerTask(const TaskPtr& t) {
  {
    std::lock_guard lk(mu);
    {
      std::lock_guard tl(t->mu);
      t->data.Dir = settings.DownloadDir;
    }
    tasks.emplace(t->data.ID, t);
    order.push_back(t->data.ID);
  }
  save();
  pump();
}

}  // namespace bdx
