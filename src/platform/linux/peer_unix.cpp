// Linux bodies of the loopback connection operations of platform.h.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  // The other end's socket has the addresses the other way round. The table
  // shows owners as this process's user namespace sees them, as geteuid does.
  auto owner = tcpSocketOwner(there, here);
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
