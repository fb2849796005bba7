// What the API server's check of each connection's owner costs: the same
// server with the check and without it, connection after connection over
// loopback (connect, one request, answer, close), in alternating rounds, with
// the system's socket table small and then filled with idle connections.
//
//   bench/run.sh peer [--connections N] [--rounds R] [--idle M]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/guarded_server.h"
#include "platform/linux/proc_net_tcp.h"
#include "platform/platform.h"

using Clock = std::chrono::steady_clock;

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One GuardedServer on a loopback port of its own, serving on its own thread. With check false the
// peer-check argument is nullptr, and that is the server measured "without check".
struct Server {
  bdx::GuardedServer svr;
  std::thread thread;
  int port = 0;
  explicit Server(bool check)
      : svr(bdx::ConnectionLimits{}, check ? bdx::GuardedServer::defaultPeerCheck() : nullptr) {
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // bind_to_any_port picks a free port, so the two servers never clash. The constructor then
    // waits until is_running, so the first timed connection cannot race the start of the listener.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop comes before join: listen_after_bind only returns once the server is stopped, so joining
  // first would wait forever.
  ~Server() {
    svr.stop();
    thread.join();
  }
};

// Microseconds per connection: connect, request, read the answer to its end.
double perConnection(int port, int n) {
  // Connection: close makes the server close after answering, so the read loop below ends at end
  // of stream (recv returns 0).
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char buf[1024];
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(port);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    size_t got = 0;
    // Reads until the server closes. A got of 0 means the connection closed without any answer,
    // for example when the server refused the peer, and that ends the run.
    for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(r);
    if (got == 0) {
      std::fprintf(stderr, "no answer from port %d\n", port);
      std::exit(1);
    }
    ::close(fd);
  }
  // The average over the whole loop, including connect, request, answer and close: 2000
  // connections in 300000 us give 150.0 us each.
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// Microseconds for the check alone on one established connection, and for
// the same owner found by reading the /proc tables (the fallback).
struct Alone {
  double check, table;
};
Alone checkAlone(int n) {
  // Binds a loopback listener to port 0 and reads back the port the system chose. The connection
  // it accepts is then checked n times, and any refusal ends the run.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(l, 1);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  int c = connectTo(ntohs(sa.sin_port));
  int a = ::accept(l, nullptr, nullptr);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!bdx::platform::peerIsSameUser(static_cast<uintptr_t>(a))) std::exit(1);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  sockaddr_in cl{};
  len = sizeof cl;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&cl), &len);
  // Both ends of the same connection as endpoints: the client's port comes from getsockname on c,
  // and the server's from the listener.
  const uint8_t lo[4] = {127, 0, 0, 1};
  auto client = bdx::platform::endpointV4(lo, ntohs(cl.sin_port));
  auto server = bdx::platform::endpointV4(lo, ntohs(sa.sin_port));
  // Only a twentieth as many table lookups, and at least one: n = 2000 gives 100, and any n below
  // 40 gives 1.
  const int m = std::max(n / 20, 1);
  t0 = Clock::now();
  for (int i = 0; i < m; ++i)
    if (!bdx::platform::tcpSocketOwner(client, server)) std::exit(1);
  double table = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / m;
  ::close(a);
  ::close(c);
  ::close(l);
  return {us, table};
}

// Approximate socket count: the lines of both tables, minus one heading for each file that opened.
// A table that cannot be opened is skipped. This count is the "~" in the report.
size_t tableLines() {
  size_t n = 0;
  for (const char* t : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(t, "r");
    if (!f) continue;
    for (int ch; (ch = std::fgetc(f)) != EOF;) n += ch == '\n';
    std::fclose(f);
    --n;  // the heading
  }
  return n;
}

// Takes a copy, so the caller's samples keep their order. With an even count it returns the upper
// middle value: for 4 values, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read in pairs. Unknown keys and a trailing unpaired argument are ignored, and a
  // value that is not a number reads as 0.
  int connections = 2000, rounds = 5, idle = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--connections") connections = v;
    else if (k == "--rounds") rounds = v;
    else if (k == "--idle") idle = v;
  }
  // Both servers stay up through both phases, so the idle connections of phase 1 weigh on both
  // alike.
  Server checked(true), unchecked(false);
  std::vector<int> held;
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Phase 0 measures with the socket table as it is. Phase 1 measures after adding 2 * idle
  // sockets, since every idle connection has a client end and an accepted end, all kept open in
  // held.
  for (int phase = 0; phase < 2; ++phase) {
    if (phase == 1) {
      // Idle connections to a listener of their own fill the socket table.
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::listen(holder, 4096);
      socklen_t len = sizeof sa;
      ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
      for (int i = 0; i < idle; ++i) {
        held.push_back(connectTo(ntohs(sa.sin_port)));
        held.push_back(::accept(holder, nullptr, nullptr));
      }
    }
    std::vector<double> with, without;
    // Unchecked and checked runs alternate within each round, so drift over time affects both
    // series.
    for (int r = 0; r < rounds; ++r) {
      without.push_back(perConnection(unchecked.port, connections));
      with.push_back(perConnection(checked.port, connections));
    }
    // Cost is w - wo and ratio is w / wo. For example, 160 and 150 give a cost of 10.0 and a ratio
    // of 1.07.
    double w = median(with), wo = median(without);
    // Re-measured in each phase, after the connection runs, so it sees that phase's socket table.
    Alone alone = checkAlone(2000);
    std::printf("socket table ~%zu lines: %d connections x %d rounds, median per connection: "
                "without check %.1f us, with check %.1f us; cost %.1f us (ratio %.2f); "
                "check alone %.1f us; owner from the /proc tables instead %.1f us\n",
                tableLines(), connections, rounds, wo, w, w - wo, w / wo, alone.check, alone.table);
  }
  // The idle connections live until both phases are done.
  for (int fd : held) ::close(fd);
  ::close(holder);
  return 0;
}
