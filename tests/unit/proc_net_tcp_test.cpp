// The system's TCP socket table: lines of both tables read into addresses,
// ports, states and owners, and a real loopback connection found in it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/proc_net_tcp.h"
#include "platform/platform.h"

using namespace bdx::platform;

namespace {

TcpEndpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  const uint8_t bytes[4] = {a, b, c, d};
  return endpointV4(bytes, port);
}

TcpEndpoint v6(std::array<uint8_t, 16> addr, uint16_t port) {
  TcpEndpoint ep;
  ep.addr = addr;
  ep.port = port;
  return ep;
}

}  // namespace

TEST(ProcNetTcp, LinesOfBothTablesGiveEndpointsStateAndOwner) {
  struct Case {
    const char* line;
    TcpEndpoint local, remote;
    int state;
    uint32_t uid;
  };
  const std::array<uint8_t, 16> loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<uint8_t, 16> any6{};
  const std::array<uint8_t, 16> doc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
  const Case cases[] = {
      // An established IPv4 connection of uid 4343.
      {"   1: 0100007F:4682 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  4343        0 51234 1 "
       "0000000000000000 20 4 30 10 -1\n",
       v4(127, 0, 0, 1, 18050), v4(127, 0, 0, 1, 54178), 1, 4343},
      // A listener on every address, owned by root.
      {"   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1140 1 "
       "0000000065d1cf3a 100 0 0 10 0",
       v4(0, 0, 0, 0, 2024), v4(0, 0, 0, 0, 0), 10, 0},
      // Another address than loopback, in the byte order the kernel prints.
      {"  12: 0A01A8C0:01BB 6E01A8C0:E2F0 06 00000000:00000000 03:00000DB4 00000000     0        0 0 3 "
       "0000000000000000",
       v4(192, 168, 1, 10, 443), v4(192, 168, 1, 110, 58096), 6, 0},
      // IPv6 loopback.
      {"   0: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:C350 01 00000000:00000000 "
       "00:00000000 00000000  1000        0 777 1 0000000000000000 20 4 0 10 -1",
       v6(loop6, 8080), v6(loop6, 50000), 1, 1000},
      // An IPv4 peer of an IPv6 socket, in the mapped form: equal to the plain IPv4 endpoint.
      {"   3: 0000000000000000FFFF00000100007F:4682 0000000000000000FFFF00000100007F:A000 01 00000000:00000000 "
       "00:00000000 00000000  4242        0 9 1 0000000000000000 20 4 0 10 -1",
       v4(127, 0, 0, 1, 18050), v4(127, 0, 0, 1, 40960), 1, 4242},
      // A global address: every word read back into memory order.
      {"   4: B80D01200000000000000000CDAB0000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000   105        0 99 1 0000000000000000 100 0 0 10 0",
       v6(doc6, 22), v6(any6, 0), 10, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parseProcNetTcpLine(c.line);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->local, c.local);
    EXPECT_EQ(e->remote, c.remote);
    EXPECT_EQ(e->state, c.state);
    EXPECT_EQ(e->uid, c.uid);
  }
}

TEST(ProcNetTcp, HeadingsAndMalformedLinesGiveNothing) {
  const char* bad[] = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode",
      "",
      "   1: 0100007F:4682 0100007F:D3A2 01 00000000:00000000 00:00000000",          // cut before the owner
      "   1: 0100007G:4682 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  0 0 1",  // not hex
      "   1: 0100007F4682 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  0 0 1",   // no port
      "   1: 100007F:4682 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  0 0 1",   // short address
      "   1: 0100007F:46820 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  0 0 1",  // long port
      "   1: 0100007F:4682 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  -1 0 1",  // signed owner
      "   1: 0100007F:4682 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  4294967296 0 1",  // too big
      "   1 0100007F:4682 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  0 0 1",  // no slot colon
  };
  for (const char* line : bad) EXPECT_FALSE(parseProcNetTcpLine(line)) << line;
}

TEST(ProcNetTcp, BothEndsOfALiveLoopbackConnectionAreThisUsers) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int afd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);

  EXPECT_TRUE(peerIsSameUser(static_cast<uintptr_t>(afd)));
  EXPECT_TRUE(peerIsSameUser(static_cast<uintptr_t>(cfd)));
  sockaddr_in c{};
  len = sizeof c;
  ::getsockname(cfd, reinterpret_cast<sockaddr*>(&c), &len);
  const TcpEndpoint server = v4(127, 0, 0, 1, ntohs(sa.sin_port)), client = v4(127, 0, 0, 1, ntohs(c.sin_port));
  EXPECT_EQ(tcpSocketOwner(client, server), ::geteuid());
  EXPECT_EQ(tcpSocketOwner(server, client), ::geteuid());
  // A connection nobody has is owned by nobody.
  EXPECT_FALSE(tcpSocketOwner(client, v4(127, 0, 0, 1, 1)));
  // A listening socket is not a connection.
  EXPECT_FALSE(peerIsSameUser(static_cast<uintptr_t>(lfd)));
  ::close(afd);
  ::close(cfd);
  ::close(lfd);
}
