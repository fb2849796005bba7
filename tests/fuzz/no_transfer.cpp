// The API fuzz target's stand-in for the HTTP transfer: while the route
// handlers are fuzzed, nothing is downloaded and no link is fetched, so no
// input can make the process reach a server or fill the disk.
#include "engine/manager.h"
#include "platform/platform.h"

namespace bdx {

void Manager::runTask(std::stop_token, const TaskPtr&) {}

Error Manager::probe(std::stop_token, const TaskPtr&) { return std::string("no transfers while fuzzing"); }

Error Manager::downloadSegment(std::stop_token, const TaskPtr&, platform::RandomAccessFile&, size_t) {
  return std::string("no transfers while fuzzing");
}

Result<bool> Manager::fetchSegment(std::stop_token, const TaskPtr&, platform::RandomAccessFile&, size_t) {
  return {false, std::string("no transfers while fuzzing")};
}

}  // namespace bdx
