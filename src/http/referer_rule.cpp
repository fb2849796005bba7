/*
 * Computes a link's origin and the Referer a request may carry. The full referrer goes only to the
 * given link's origin, other origins get only the referrer's origin, and an https referrer never
 * goes to an http target.
 */
#include "http/referer_rule.h"

#include "base/strutil.h"
#include "base/url.h"

namespace bdx {

std::string originOf(const std::string& link) {
  auto u = parseURL(link);
  if (!u || u->hostname().empty()) return "";
  std::string port = u->port();
  if ((u->scheme == "http" && port == "80") || (u->scheme == "https" && port == "443") ||
      ((u->scheme == "ftp" || u->scheme == "ftps") && port == "21"))
    port.clear();
  std::string host = toLower(u->hostname());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return u->scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string refererFor(const std::string& referer, const std::string& givenLink, const std::string& target) {
  if (referer.empty()) return "";
  auto from = parseURL(referer);
  auto to = parseURL(target);
  if (!from || !to) return "";
  // This test comes first, so it holds even when the target shares the given link's origin.
  if (from->scheme == "https" && to->scheme == "http") return "";
  const std::string own = originOf(givenLink);
  if (!own.empty() && originOf(target) == own) return referer;
  const std::string origin = originOf(referer);
  // A referrer with no host yields no Referer at all.
  return origin.empty() ? "" : origin + "/";
}

}  // namespace bdx
