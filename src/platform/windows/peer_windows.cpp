// Windows bodies of the loopback connection operations of platform.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace bdx::platform {

namespace {

// The whole TCP table of one address family with owning processes; the table
// may grow between the size query and the read, so that is tried again.
std::optional<std::vector<char>> tcpTable(ULONG family) {
  std::vector<char> buf;
  DWORD size = 0;
  for (int tries = 0; tries < 8; ++tries) {
    DWORD rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
  }
  return std::nullopt;
}

// The process owning the socket whose own end is `local` and other end `remote`.
std::optional<DWORD> owningProcess(const sockaddr_storage& local, const sockaddr_storage& remote) {
  if (local.ss_family != remote.ss_family) return std::nullopt;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    auto buf = tcpTable(AF_INET);
    if (!buf || buf->size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return std::nullopt;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& row = t->table[i];
      // Ports are kept in network byte order in the low 16 bits.
      if (row.dwState != MIB_TCP_STATE_TIME_WAIT && row.dwLocalAddr == l.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == l.sin_port && row.dwRemoteAddr == r.sin_addr.s_addr &&
          static_cast<u_short>(row.dwRemotePort) == r.sin_port)
        return row.dwOwningPid;
    }
    return std::nullopt;
  }
  if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    auto buf = tcpTable(AF_INET6);
    if (!buf || buf->size() < sizeof(MIB_TCP6TABLE_OWNER_PID)) return std::nullopt;
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& row = t->table[i];
      if (row.dwState != MIB_TCP_STATE_TIME_WAIT && std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
          std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwRemotePort) == r.sin6_port)
        return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// The user of a process's token, as the bytes of a TOKEN_USER.
std::optional<std::vector<BYTE>> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::optional<std::vector<BYTE>> out;
  if (len >= sizeof(TOKEN_USER)) {
    std::vector<BYTE> buf(len);
    if (::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) out = std::move(buf);
  }
  ::CloseHandle(token);
  return out;
}

bool processIsSameUser(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  auto mine = tokenUser(::GetCurrentProcess());
  if (!mine) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process whose user cannot be read (a system process, another user's
  // elevated one) is not ours.
  if (!h) return false;
  auto theirs = tokenUser(h);
  ::CloseHandle(h);
  if (!theirs) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(mine->data())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(theirs->data())->User.Sid) != FALSE;
}

}  // namespace

bool peerIsSameUser(uintptr_t sock) {
  const auto s = static_cast<SOCKET>(sock);
  sockaddr_storage mine{}, theirs{};
  int ml = sizeof mine, tl = sizeof theirs;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &ml) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &tl) != 0)
    return false;
  // The other end's socket has the addresses the other way round.
  auto pid = owningProcess(theirs, mine);
  return pid && processIsSameUser(*pid);
}

int waitSocket(uintptr_t sock, bool forWrite, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(sock);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int n = ::WSAPoll(&p, 1, timeoutMs);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

void closeWithReset(uintptr_t sock) {
  linger l{1, 0};
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  ::closesocket(static_cast<SOCKET>(sock));
}

}  // namespace bdx::platform
