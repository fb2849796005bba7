// Runners for fuzzing the routes and intake: nothing is downloaded, no link
// is fetched and no swarm is joined, so no input can make the process reach a
// server, a peer or a tracker, or fill the disk. Torrent intake is the real
// one; its client can never be built, so a torrent task that starts fails at
// once, as it would without a client.
#pragma once

#include <memory>

#include "bt/bt_runner.h"
#include "engine/manager.h"
#include "engine/scheduler.h"

namespace bdx::fuzz {

inline constexpr const char* kNone = "no transfers while fuzzing";

class NullHttp : public HttpTasks {
 public:
  explicit NullHttp(const EngineParts& parts) : parts_(parts) {}
  void run(std::stop_token, const TaskPtr& t) override { parts_.scheduler.fail(t, kNone); }
  Error probe(std::stop_token, const TaskPtr&) override { return std::string(kNone); }
  Result<int64_t> remoteSize(std::stop_token, const taskData&) override { return {-1, std::string(kNone)}; }

 private:
  EngineParts parts_;
};

inline std::unique_ptr<Manager> managerWithoutTransfers(const std::string& stateDir) {
  return Manager::NewManager(stateDir, [](const EngineParts& parts) {
    Runners r;
    r.http = std::make_unique<NullHttp>(parts);
    r.torrent = std::make_unique<BtRunner>(parts, [](const BTConfig&) -> Result<std::shared_ptr<BTEngine>> {
      return {nullptr, std::string(kNone)};
    });
    return r;
  });
}

}  // namespace bdx::fuzz
