// What the program's own outgoing connections may reach. Every request it
// makes follows links that others wrote (a site, a redirect, a torrent's
// tracker), so none may reach the program's own listener, where a GET would
// be taken for the user's command, and a site out on the network may not send
// it on to a service that only this machine can reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bdx::platform {

// The port of the program's own listener (the page and the control API on
// the loopback interface). Start-up sets it before any request goes out; 0
// until then.
void setOwnListenerPort(int port);
int ownListenerPort();

// Addresses as the system writes them ("127.0.0.1", "::1", "fe80::1%eth0").
// Loopback: 127.0.0.0/8, ::1, their IPv4-mapped forms, and the unspecified
// 0.0.0.0/8 and ::, which a connection takes for this machine. Link-local:
// 169.254.0.0/16 and fe80::/10. Text that is no address is neither.
bool isLoopbackAddress(std::string_view ip);
bool isLinkLocalAddress(std::string_view ip);

// A host as a link writes it: a loopback address (with or without IPv6
// brackets), "localhost" or a name under ".localhost", which resolvers answer
// with a loopback address without asking anyone.
bool isLoopbackHost(std::string_view host);

inline constexpr const char* kOwnListenerRefused = "链接指向 Brindlex 自己的控制端口，已拒绝连接";
inline constexpr const char* kRedirectToLocalRefused = "重定向到本机地址已被拒绝";

// One connection of a request, about to carry it. `address` is what was
// connected to: an address, or where only the name is known (the request goes
// through a proxy, or another program connects) the link's host. `redirected`:
// a redirect led to this link. `startedLocal`: the request's first link
// reached this machine or its local link (judged the same way), which a link
// the user gives may do.
struct ConnectionStep {
  std::string_view address;
  int port = 0;
  bool byName = false;  // `address` is a host name as written in the link
  bool redirected = false;
  bool startedLocal = false;
};

// Whether `address` (judged as in ConnectionStep) is on this machine or its link.
bool reachesLocal(std::string_view address, bool byName);

// Whether a request's error is one of the refusals below: asking again
// would be refused again.
inline bool isRefusedConnection(const std::string& error) {
  return error == kOwnListenerRefused || error == kRedirectToLocalRefused;
}

// Why the connection must not carry the request, or nothing when it may:
// kOwnListenerRefused for the program's own port on a loopback address (any
// request, the user's own link too), kRedirectToLocalRefused for a redirect
// from an outside site to a loopback or link-local address.
std::optional<std::string> connectionRefusal(const ConnectionStep& step);

}  // namespace bdx::platform
