// The BitTorrent engine is not wired in yet: intake answers an error and no
// client is ever created. Replaced by the engine module.
#include "engine/manager.h"

namespace bdx {

static const char* kNoEngine = "BT 引擎尚未就绪";

void Manager::applyBTRateLimits() {}
Result<std::shared_ptr<BTEngine>> Manager::btClient() { return {nullptr, kNoEngine}; }
void Manager::resetBTClientIfIdle() {}
Result<TaskPtr> Manager::addMagnetTask(const std::string&) { return {nullptr, std::string("磁力链接无效: ") + kNoEngine}; }
Result<TaskPtr> Manager::AddTorrentData(const std::string&) { return {nullptr, std::string("种子文件无效: ") + kNoEngine}; }
void Manager::runBT(std::stop_token, const TaskPtr& t) { fail(t, std::string("BT 引擎启动失败: ") + kNoEngine); }
void Manager::removeBT(const TaskPtr&) {}
void Manager::refreshBTStats(const TaskPtr&) {}
void Manager::attachDoneBTSeeds() {}

}  // namespace bdx
