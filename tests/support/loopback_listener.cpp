/*
 * Accepts TCP connections on a loopback address and runs the supplied handler for each one on its
 * own thread. After the handler returns, the socket's write side is shut down and the socket is
 * closed.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace bdxtest {

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve, const char* address) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error(std::string("not a loopback address: ") + address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 128) != 0)
    throw std::runtime_error(std::string("cannot listen on ") + address);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Only this thread appends to `conns_` until the destructor joins it. The 100 ms poll lets it
  // see `stop_`.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        serve_(c);
        ::shutdown(c, SHUT_WR);
        ::close(c);
      });
    }
  });
}

// Joining the accept thread first stops `conns_` from changing before the connection threads are
// joined. A handler that never returns keeps the destructor waiting.
LoopbackListener::~LoopbackListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  for (auto& t : conns_)
    if (t.joinable()) t.join();
}

}  // namespace bdxtest
