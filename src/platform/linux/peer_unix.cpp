// Linux bodies of the loopback connection operations of platform.h.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/linux/proc_net_tcp.h"
#include "platform/platform.h"

namespace bdx::platform {

namespace {

bool toEndpoint(const sockaddr_storage& ss, TcpEndpoint& ep) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    uint8_t b[4];
    std::memcpy(b, &sa.sin_addr, 4);
    ep = endpointV4(b, ntohs(sa.sin_port));
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    ep = TcpEndpoint{};
    std::memcpy(ep.addr.data(), &sa.sin6_addr, 16);
    ep.port = ntohs(sa.sin6_port);
    return true;
  }
  return false;
}

// The owner of one TCP socket, asked of the kernel's socket diagnostics by
// its exact addresses: the same facts as the /proc tables, found without
// reading every socket of the system (a read of those tables walks the whole
// connection hash, milliseconds each). Nothing when it cannot be asked or
// finds no live connection.
std::optional<uint32_t> diagSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    msg.req.id.idiag_sport = l.sin_port;
    msg.req.id.idiag_dport = r.sin_port;
    msg.req.id.idiag_src[0] = l.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = r.sin_addr.s_addr;
  } else if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    msg.req.id.idiag_sport = l.sin6_port;
    msg.req.id.idiag_dport = r.sin6_port;
    std::memcpy(msg.req.id.idiag_src, &l.sin6_addr, 16);
    std::memcpy(msg.req.id.idiag_dst, &r.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> owner;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A listener found in place of a gone connection, or the remains of a
      // closed one, are not the other end.
      if (d->idiag_state != TCP_LISTEN && d->idiag_state != TCP_TIME_WAIT) owner = d->idiag_uid;
      break;
    }
  }
  ::close(fd);
  return owner;
}

}  // namespace

bool peerIsSameUser(uintptr_t sock) {
  const int fd = static_cast<int>(sock);
  sockaddr_storage mine{}, theirs{};
  socklen_t ml = sizeof mine, tl = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &ml) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &tl) != 0)
    return false;
  TcpEndpoint here, there;
  if (!toEndpoint(mine, here) || !toEndpoint(theirs, there)) return false;
  // The other end's socket has the addresses the other way round. Both
  // sources show owners as this process's user namespace sees them, as
  // geteuid does. The tables are the way that works everywhere; they are
  // read only when the diagnostics cannot answer.
  auto owner = diagSocketOwner(theirs, mine);
  if (!owner) owner = tcpSocketOwner(there, here);
  return owner && *owner == static_cast<uint32_t>(::geteuid());
}

int waitSocket(uintptr_t sock, bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(sock), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
  }
}

void closeWithReset(uintptr_t sock) {
  // No orderly goodbye: the other end learns nothing but that it was refused.
  linger l{1, 0};
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(static_cast<int>(sock));
}

}  // namespace bdx::platform
