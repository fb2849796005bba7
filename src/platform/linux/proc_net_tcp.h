// The system's table of TCP sockets (/proc/net/tcp and /proc/net/tcp6): which
// user owns the socket at one end of a loopback connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bdx::platform {

// An address and port. IPv4 addresses are held in their IPv6-mapped form
// (::ffff:a.b.c.d), so a socket listed in either table compares alike.
struct TcpEndpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

TcpEndpoint endpointV4(const uint8_t (&bytes)[4], uint16_t port);

struct ProcTcpEntry {
  TcpEndpoint local, remote;
  int state = 0;  // TCP_ESTABLISHED is 1, TCP_LISTEN is 10, TCP_TIME_WAIT is 6
  uint32_t uid = 0;
};

// One line of /proc/net/tcp or /proc/net/tcp6 ("  3: 0100007F:4682 ..."); the
// heading and anything malformed give nothing.
std::optional<ProcTcpEntry> parseProcNetTcpLine(std::string_view line);

// The owner of the socket whose own end is `local` and whose other end is
// `remote`, from both tables; nothing when no live socket is listed so. A
// socket in TIME_WAIT is no one's (the table shows uid 0 for it).
std::optional<uint32_t> tcpSocketOwner(const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace bdx::platform
