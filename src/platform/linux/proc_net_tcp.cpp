#include "platform/linux/proc_net_tcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace bdx::platform {

namespace {

constexpr int kTimeWait = 6;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex digits into a number; false on anything else or on overflow of 32 bits.
bool hexValue(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number it is in memory, so
// the word is read back into memory to get the address's bytes in order.
bool parseEndpoint(std::string_view s, TcpEndpoint& ep) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon), p = s.substr(colon + 1);
  uint32_t port = 0;
  if (p.size() != 4 || !hexValue(p, port)) return false;
  ep = TcpEndpoint{};
  ep.port = static_cast<uint16_t>(port);
  if (a.size() == 8) {
    uint32_t w = 0;
    if (!hexValue(a, w)) return false;
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    ep = endpointV4(b, ep.port);
    return true;
  }
  if (a.size() == 32) {
    for (int i = 0; i < 4; ++i) {
      uint32_t w = 0;
      if (!hexValue(a.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
      std::memcpy(ep.addr.data() + i * 4, &w, 4);
    }
    return true;
  }
  return false;
}

// The next field separated by blanks.
std::string_view nextField(std::string_view& rest) {
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  size_t e = rest.find_first_of(" \t\n");
  std::string_view f = rest.substr(0, e);
  rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  return f;
}

}  // namespace

TcpEndpoint endpointV4(const uint8_t (&bytes)[4], uint16_t port) {
  TcpEndpoint ep;
  ep.addr[10] = 0xff;
  ep.addr[11] = 0xff;
  std::memcpy(ep.addr.data() + 12, bytes, 4);
  ep.port = port;
  return ep;
}

std::optional<ProcTcpEntry> parseProcNetTcpLine(std::string_view line) {
  // sl local rem st tx:rx tr:when retrnsmt uid ...
  std::string_view rest = line;
  std::string_view f[8];
  for (auto& x : f) {
    x = nextField(rest);
    if (x.empty()) return std::nullopt;
  }
  if (f[0].back() != ':') return std::nullopt;
  ProcTcpEntry e;
  uint32_t st = 0;
  if (!parseEndpoint(f[1], e.local) || !parseEndpoint(f[2], e.remote) || f[3].size() != 2 || !hexValue(f[3], st))
    return std::nullopt;
  e.state = static_cast<int>(st);
  // The owner is printed in decimal.
  uint64_t uid = 0;
  for (char c : f[7]) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<uint64_t>(c - '0');
    if (uid > UINT32_MAX) return std::nullopt;
  }
  e.uid = static_cast<uint32_t>(uid);
  return e;
}

namespace {

// The whole table, read in large pieces: the system produces it piece by
// piece without a lock across pieces, so sockets that come and go between
// two pieces can hide others from that read.
bool readTable(const char* path, std::string& out) {
  out.clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::optional<uint32_t> tcpSocketOwner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  std::string table;
  // A socket that exists can still be missed by one read of a table that is
  // changing fast; a second and third look settle that.
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      if (!readTable(path, table)) continue;
      std::string_view rest = table;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        auto e = parseProcNetTcpLine(line);
        if (e && e->state != kTimeWait && e->local == local && e->remote == remote) return e->uid;
      }
    }
  }
  return std::nullopt;
}

}  // namespace bdx::platform
