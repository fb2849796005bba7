/*
 * Opens the Manager over stateDir with a factory that builds an HttpRunner and a BtRunner from the
 * engine's parts.
 */
#include "app/engine_setup.h"

#include "bt/bt_runner.h"
#include "http/http_runner.h"

namespace bdx {

std::unique_ptr<Manager> openManager(const std::string& stateDir) {
  return Manager::NewManager(stateDir, [](const EngineParts& parts) {
    Runners r;
    r.http = std::make_unique<HttpRunner>(parts);
    r.torrent = std::make_unique<BtRunner>(parts);
    return r;
  });
}

}  // namespace bdx
