/*
 * Derives network behaviour from the settings: the manual proxy's host and port, the libcurl proxy
 * configuration for HTTP transfers, the tracker proxy for the BitTorrent engine, and the user
 * agent. Both manual-proxy paths start from proxyAddrOf. So an empty address, or a port of 0 or
 * less, means no proxy at all.
 */
#include "http/netcfg.h"

#include <cstdlib>

#include "base/version.h"
#include "base/strutil.h"
#include "base/url.h"

namespace bdx {

std::string proxyAddrOf(const Settings& s) {
  std::string host = trim(s.ProxyAddr);
  if (host.empty() || s.ProxyPort <= 0) return "";
  // A host that contains a colon is an IPv6 literal and is bracketed so the port stays separate.
  // For example, ::1 with port 8080 gives [::1]:8080.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(s.ProxyPort);
  return host + ":" + std::to_string(s.ProxyPort);
}

ProxyConfig proxyConfigOf(const Settings& s) {
  ProxyConfig pc;
  if (s.ProxyMode == "manual") {
    std::string addr = proxyAddrOf(s);
    if (!addr.empty()) {
      pc.mode = ProxyConfig::Mode::Fixed;
      // SOCKS5 connections carry the host name to the proxy, which resolves it.
      pc.fixedURL = (s.ProxyType == "socks5" ? "socks5h://" : "http://") + addr;
      // A password alone logs in nobody.
      if (!s.ProxyUser.empty()) {
        pc.user = s.ProxyUser;
        pc.password = s.ProxyPassword;
      }
    }
  } else if (s.ProxyMode == "system") {
    // System mode leaves the choice to libcurl's environment handling. Any mode other than manual
    // or system keeps the default configuration.
    pc.mode = ProxyConfig::Mode::Environment;
  }
  return pc;
}

static std::optional<EngineProxy> engineProxyFromURL(const std::string& text, const std::string& defScheme) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  // A bare host:port gets the default scheme so that it parses as an address.
  if (t.find("://") == std::string::npos) t = defScheme + "://" + t;
  auto u = parseURL(t);
  if (!u || u->hostname().empty()) return std::nullopt;
  EngineProxy p;
  p.scheme = startsWith(u->scheme, "socks5") ? "socks5" : "http";
  p.host = u->hostname();
  auto port = parseInt64(u->port());
  // A missing or unparsable port falls back to 1080 for SOCKS5 and to 80 otherwise.
  p.port = port ? static_cast<int>(*port) : (p.scheme == "socks5" ? 1080 : 80);
  return p;
}

std::optional<EngineProxy> trackerProxyOf(const Settings& s) {
  if (s.ProxyMode == "manual") {
    std::string addr = proxyAddrOf(s);
    if (addr.empty()) return std::nullopt;
    EngineProxy p;
    p.scheme = s.ProxyType == "socks5" ? "socks5" : "http";
    p.host = trim(s.ProxyAddr);
    p.port = static_cast<int>(s.ProxyPort);
    return p;
  }
  if (s.ProxyMode == "system") {
    const char* v = std::getenv("HTTP_PROXY");
    // The upper-case variable wins. The lower-case one is read only when the first is unset or
    // empty.
    if (!v || !*v) v = std::getenv("http_proxy");
    return v ? engineProxyFromURL(v, "http") : std::nullopt;
  }
  return std::nullopt;
}

std::string userAgentOf(const Settings& s) {
  std::string ua = trim(s.UserAgent);
  if (!ua.empty()) return ua;
  std::string v = kVersion;
  const std::string prefix = "Brindlex v";
  // A version that starts with the prefix loses it, so only the number follows the slash. Any
  // other version text is used whole.
  return "Brindlex/" + (startsWith(v, prefix) ? v.substr(prefix.size()) : v);
}

}  // namespace bdx
