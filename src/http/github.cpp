/*
 * Recognises links whose host is exactly one of GitHub's listed hosts, in any case, and prefixes
 * them with the mirror when acceleration is on.
 */
#include "http/github.h"

#include "base/strutil.h"
#include "base/url.h"

namespace bdx {

bool isGHURL(const std::string& link) {
  auto u = parseURL(link);
  if (!u) return false;
  std::string host = toLower(u->hostname());
  // Only exact matches count, so a subdomain such as api.github.com is not treated as GitHub's.
  for (const char* h : ghHosts)
    if (host == h) return true;
  return false;
}

std::string effectiveURL(const std::string& link, bool accelerate) {
  if (accelerate && isGHURL(link)) return std::string(ghMirrorPrefix) + link;
  return link;
}

}  // namespace bdx
