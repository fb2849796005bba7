// The program's end of the browser's hand-over: prepare a probed task for a
// link the browser is downloading, and adopt it once the extension commits.
#include <thread>

#include "base/waits.h"
#include "engine/manager.h"

namespace bdx {

Result<TaskPtr> Manager::PrepareTakeover(const std::string& link, const BrowserContext& ctx,
                                         std::chrono::system_clock::time_point deadline) {
  auto made = newHttpTask(link, "", 0, ctx);
  if (!made.ok()) return made;
  if (!runners_.http) return {nullptr, "HTTP 下载不可用"};
  // The probe ends at the deadline (past it the extension no longer waits)
  // or when the program stops, whichever comes first.
  std::stop_source probeStop;
  std::stop_callback onShutdown(shutdown_.get_token(), [&] { probeStop.request_stop(); });
  std::jthread timer([&probeStop, deadline](std::stop_token finished) {
    if (sleepFor(finished, deadline - std::chrono::system_clock::now())) probeStop.request_stop();
  });
  if (Error e = runners_.http->probe(probeStop.get_token(), made.value)) return {nullptr, e};
  return made;
}

void Manager::AdoptPrepared(const TaskPtr& t) {
  store_.append(t);
  // The name was free when the probe chose it; another task may have taken
  // it since.
  store_.claimName(t, t->snapshot().Filename, [](taskData& d, const std::string& name) { d.Filename = name; });
  save();
  pump();
}

}  // namespace bdx
