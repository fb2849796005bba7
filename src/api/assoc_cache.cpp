#include "api/assoc_cache.h"

#include <chrono>
#include <mutex>

#include "platform/desktop.h"

namespace bdx {

namespace {
std::mutex assocMu;
defaultStatus assocCache;
std::chrono::steady_clock::time_point assocCached{};  // zero: nothing cached
}  // namespace

defaultStatus currentDefaultStatus() {
  std::lock_guard lk(assocMu);
  auto now = std::chrono::steady_clock::now();
  if (assocCached != std::chrono::steady_clock::time_point{} && now - assocCached < std::chrono::seconds(3))
    return assocCache;
  AssocParts p = defaultAssocParts();
  assocCache = defaultStatus{p.magnet, p.torrent, p.protocol, p.magnet && p.torrent && p.protocol};
  assocCached = now;
  return assocCache;
}

ojson defaultStatusToJSON(const defaultStatus& ds) {
  ojson j = ojson::object();
  j["magnet"] = ds.magnet;
  j["torrent"] = ds.torrent;
  j["protocol"] = ds.protocol;
  j["isDefault"] = ds.isDefault;
  return j;
}

void invalidateAssocCache() {
  std::lock_guard lk(assocMu);
  assocCached = {};
}

}  // namespace bdx
