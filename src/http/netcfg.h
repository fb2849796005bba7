// Network settings: the user agent, the proxy choice, and the HTTP client built
// from them.
#pragma once

#include <optional>
#include <string>

#include "http/http_client.h"
#include "engine/settings.h"

namespace bdx {

// The manual proxy's "host:port" ("[v6]:port" for IPv6), or empty when none is configured.
std::string proxyAddrOf(const Settings& s);

// The proxy configuration of HTTP transfers for these settings.
ProxyConfig proxyConfigOf(const Settings& s);

// The proxy the BitTorrent engine uses for its own HTTP requests (tracker
// announces), or nothing. Peer connections never use it.
struct EngineProxy {
  std::string scheme;  // "http" or "socks5"
  std::string host;
  int port = 0;
};
std::optional<EngineProxy> trackerProxyOf(const Settings& s);

// The user agent for these settings: the trimmed setting, else "Brindlex/<version>".
std::string userAgentOf(const Settings& s);

}  // namespace bdx
