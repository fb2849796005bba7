#include "api/assoc_cache.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "api/desktop_port.h"

namespace bdx {

namespace {
std::mutex assocMu;  // guards the four below
defaultStatus assocCache;
std::chrono::steady_clock::time_point assocCached{};  // zero: nothing cached
bool assocRefreshing = false;
uint64_t assocGeneration = 0;  // moves on at every invalidation

defaultStatus askSystem() {
  AssocParts p = desktopPort().defaultAssocParts();
  return defaultStatus{p.magnet, p.torrent, p.protocol, p.magnet && p.torrent && p.protocol};
}
}  // namespace

defaultStatus currentDefaultStatus() {
  std::lock_guard lk(assocMu);
  auto now = std::chrono::steady_clock::now();
  if (assocCached != std::chrono::steady_clock::time_point{}) {
    // Asking the desktop can take seconds (xdg-mime is a script that starts
    // many programs), and the page polls the status every second: once an
    // answer is cached, an old one is served while a single refresh runs on
    // its own thread, so no poll waits for the desktop.
    if (now - assocCached >= std::chrono::seconds(3) && !assocRefreshing) {
      assocRefreshing = true;
      std::thread([gen = assocGeneration] {
        defaultStatus fresh = askSystem();
        std::lock_guard lk(assocMu);
        assocRefreshing = false;
        if (gen != assocGeneration) return;  // a registration changed meanwhile: ask anew
        assocCache = fresh;
        assocCached = std::chrono::steady_clock::now();
      }).detach();
    }
    return assocCache;
  }
  // Nothing cached yet, or the registration just changed: ask now.
  assocCache = askSystem();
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
  ++assocGeneration;
}

}  // namespace bdx
