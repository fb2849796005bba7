/*
 * Recognizes links whose lower-cased host is listed in ghHosts and, with acceleration on, prefixes
 * them with ghMirrorPrefix.
 */
#include "engine/github.h"

#include "engine/manager.h"
#include "engine/strutil.h"
#include "engine/url.h"

namespace bdx {

bool isGHURL(const std::string& link) {
  auto u = parseURL(link);
  if (!u) return false;
  std::string host = toLower(u->hostname());
  for (const char* h : ghHosts)
    if (host == h) return true;
  return false;
}

std::string Manager::effectiveURL(const std::string& link) const {
  bool accel;
  {
    // Only the flag is read under the lock; the URL parsing runs after it is released.
    std::lock_guard lk(mu);
    accel = settings.GHAccel;
  }
  if (accel && isGHURL(link)) return std::string(ghMirrorPrefix) + link;
  return link;
}

}  // namespace bdx
