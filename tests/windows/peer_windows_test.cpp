// The owner check of loopback connections on Windows: the TCP table with its
// owning processes, and the user of a process. Under Wine every process runs
// as the one user of the prefix, so a foreign owner cannot be made here; the
// program tests, which talk to Brindlex.exe from this process, exercise the
// check across processes on every request.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.h"
#include "support/win_support.h"

namespace pf = bdx::platform;

namespace {

struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { WSACleanup(); }
};

// A listener on 127.0.0.1 and both ends of one connection to it.
struct LoopbackPair {
  SOCKET l = INVALID_SOCKET, c = INVALID_SOCKET, a = INVALID_SOCKET;
  LoopbackPair() {
    l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 4) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    a = ::accept(l, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (SOCKET s : {a, c, l})
      if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

}  // namespace

// Where the table names no owners, nothing can be placed: the check refuses.
TEST(WindowsPeer, AConnectionWhoseOwnerIsUnknownIsRefused) {
  if (wt::tcpOwnersReported()) GTEST_SKIP() << "this system names the owners";
  Winsock ws;
  LoopbackPair p;
  ASSERT_NE(p.a, INVALID_SOCKET);
  EXPECT_FALSE(pf::peerIsSameUser(static_cast<uintptr_t>(p.a)));
  EXPECT_FALSE(pf::peerIsSameUser(static_cast<uintptr_t>(p.c)));
}

TEST(WindowsPeer, BothEndsOfALoopbackConnectionAreThisUsers) {
  if (!wt::tcpOwnersReported()) GTEST_SKIP() << "this system's TCP table names no owning processes";
  Winsock ws;
  LoopbackPair p;
  ASSERT_NE(p.a, INVALID_SOCKET);

  // Found in the TCP table with this process as owner, on either end.
  EXPECT_TRUE(pf::peerIsSameUser(static_cast<uintptr_t>(p.a)));
  EXPECT_TRUE(pf::peerIsSameUser(static_cast<uintptr_t>(p.c)));
  // A listening socket has no other end: refused, not guessed.
  EXPECT_FALSE(pf::peerIsSameUser(static_cast<uintptr_t>(p.l)));

  // A reset close leaves the other end with an error, not an orderly end.
  pf::closeWithReset(static_cast<uintptr_t>(p.a));
  p.a = INVALID_SOCKET;
  ASSERT_EQ(pf::waitSocket(static_cast<uintptr_t>(p.c), false, 5000), 1);
  char b;
  EXPECT_EQ(::recv(p.c, &b, 1, 0), SOCKET_ERROR);
}
