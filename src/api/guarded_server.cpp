#include "api/guarded_server.h"

#include <algorithm>
#include <cstring>

#include "api/worker_pool.h"
#include "platform/platform.h"

namespace bdx {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Waits are cut into slices so that a stopping server is noticed soon.
constexpr milliseconds kSlice{250};

// A connection's socket with one deadline for whatever is read next: the
// server moves it on from the head to the body of each request, so a client
// that trickles bytes cannot stretch a request beyond its limits.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const std::atomic<socket_t>& listener, milliseconds writeStall)
      : sock_(sock), listener_(listener), writeStall_(writeStall) {}

  void readWithin(milliseconds limit) { deadline_ = Clock::now() + limit; }
  // A read ran out of time or the client went: the server may still answer
  // (400), but the connection ends there.
  bool broken() const { return broken_; }

  // Waits until the socket is ready or `until` passes; false on time-out,
  // error or a stopping server.
  bool ready(bool forWrite, Clock::time_point until) const {
    if (!forWrite && off_ < len_) return true;
    for (;;) {
      if (listener_ == INVALID_SOCKET) return false;
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      int r = platform::waitSocket(static_cast<uintptr_t>(sock_), forWrite,
                                   static_cast<int>(std::min(left, kSlice).count()));
      if (r != 0) return r > 0;
    }
  }

  bool is_readable() const override { return off_ < len_ || ready(false, deadline_); }
  bool is_writable() const override { return ready(true, Clock::now() + writeStall_); }

  // The head is read a byte at a time by the parser; small reads are served
  // from a buffer so that costs one system call per packet, not per byte.
  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) {
      broken_ = true;
      return -1;
    }
    ssize_t n = size >= sizeof buf_ ? httplib::detail::read_socket(sock_, ptr, size, 0)
                                    : httplib::detail::read_socket(sock_, buf_, sizeof buf_, 0);
    if (n <= 0) broken_ = true;
    if (n <= 0 || size >= sizeof buf_) return n;
    len_ = static_cast<size_t>(n);
    off_ = std::min(size, len_);
    std::memcpy(ptr, buf_, off_);
    return static_cast<ssize_t>(off_);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
#ifdef MSG_NOSIGNAL
    return httplib::detail::send_socket(sock_, ptr, size, MSG_NOSIGNAL);
#else
    return httplib::detail::send_socket(sock_, ptr, size, 0);
#endif
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  void endpoint(bool remote, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if ((remote ? ::getpeername(sock_, sa, &len) : ::getsockname(sock_, sa, &len)) != 0) return;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
    if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(sa)->sin_port);
    else if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(sa)->sin6_port);
  }

  socket_t sock_;
  const std::atomic<socket_t>& listener_;
  milliseconds writeStall_;
  Clock::time_point deadline_ = Clock::now();
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  bool broken_ = false;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits, std::function<bool(socket_t)> peerCheck)
    : limits_(limits), peerCheck_(std::move(peerCheck)) {
  // A worker per connection, made when needed: a client that is slow to send
  // its request holds one thread for a few seconds, never the others' turn.
  new_task_queue = [] { return new WorkerPool(2048, 4, std::chrono::seconds(30)); };
}

std::function<bool(socket_t)> GuardedServer::defaultPeerCheck() {
  return [](socket_t s) { return platform::peerIsSameUser(static_cast<uintptr_t>(s)); };
}

bool GuardedServer::bindWithBacklog(const std::string& host, int port, int backlog) {
  if (!bind_to_port(host, port)) return false;
  // Listening again on a listening socket only changes its queue length.
  ::listen(svr_sock_, backlog);
  return true;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // Another user's program gets nothing: not an answer, not even a read.
  if (peerCheck_ && !peerCheck_(sock)) {
    platform::closeWithReset(static_cast<uintptr_t>(sock));
    return false;
  }
  DeadlineStream strm(sock, svr_sock_, limits_.writeStall);
  bool ok = false;
  for (size_t left = std::max<size_t>(keep_alive_max_count_, 1); left > 0; --left) {
    // The next request must begin within the idle time.
    if (!strm.ready(false, Clock::now() + limits_.idle)) break;
    strm.readWithin(limits_.head);
    bool closed = false;
    ok = process_request(strm, left == 1, closed, [&](httplib::Request&) { strm.readWithin(limits_.body); });
    if (!ok || closed || strm.broken()) break;
  }
#ifdef _WIN32
  ::shutdown(sock, SD_BOTH);
#else
  ::shutdown(sock, SHUT_RDWR);
#endif
  httplib::detail::close_socket(sock);
  return ok;
}

}  // namespace bdx
