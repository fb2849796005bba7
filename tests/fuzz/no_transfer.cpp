// The fuzz targets' stand-ins for the HTTP transfer and the BitTorrent client:
// while route handlers and intake are fuzzed, nothing is downloaded, no link is
// fetched and no swarm is joined, so no input can make the process reach a
// server, a peer or a tracker, or fill the disk. A torrent task that the
// scheduler starts fails at once, as it would without a client.
#include <string_view>

#include "engine/manager.h"
#include "platform/platform.h"

// A small page in place of the real one, which only the main build embeds.
std::string_view indexHTML() { return "<!doctype html><title>Brindlex</title>"; }

namespace bdx {

static const char* kNone = "no transfers while fuzzing";

void Manager::runTask(std::stop_token, const TaskPtr&) {}

Error Manager::probe(std::stop_token, const TaskPtr&) { return std::string(kNone); }

Error Manager::downloadSegment(std::stop_token, const TaskPtr&, platform::RandomAccessFile&, size_t) {
  return std::string(kNone);
}

Result<bool> Manager::fetchSegment(std::stop_token, const TaskPtr&, platform::RandomAccessFile&, size_t) {
  return {false, std::string(kNone)};
}

Result<std::shared_ptr<BTEngine>> Manager::btClient() { return {nullptr, std::string(kNone)}; }

void Manager::applyBTRateLimits() {}

void Manager::resetBTClientIfIdle() {}

bool Manager::adoptBTHandle(const std::shared_ptr<BTEngine>&, const TaskPtr&, const std::shared_ptr<BTHandle>&, bool) {
  return false;
}

}  // namespace bdx
