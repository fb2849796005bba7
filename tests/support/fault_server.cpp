/*
 * Serves in-memory files over HTTP on a loopback port and, for a random share of requests, spoils
 * the answer with one injected fault. The constructor binds a port and starts an accept loop. That
 * loop hands each connection to a detached thread, which reads one request head, answers it once
 * and then half-closes the socket. One mutex guards the file table, the random generator, the
 * fault counts and the set of open sockets. `stop_`, socket shutdowns and the `active_` counter
 * let the destructor unblock busy writers and wait for every serving thread.
 */
#include "support/fault_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace bdxtest {

using namespace std::chrono_literals;

// Binding port 0 lets the kernel pick a free port, which getsockname reads back. The accept thread
// starts only after `port_` is set, because `add` builds URLs from it.
FaultServer::FaultServer(uint32_t seed) : rng_(seed) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 512) != 0)
    throw std::runtime_error("fault server cannot listen");
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { loop(); });
}

// The order matters. Setting `stop_` first makes `send` and `pause` give up. Joining the accept
// thread before touching `open_` means no new socket can be added. Shutting each open socket down
// makes blocked sends fail, and the final spin lasts until every detached thread has finished
// using this object.
FaultServer::~FaultServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  while (active_.load() > 0) std::this_thread::sleep_for(5ms);
}

std::string FaultServer::add(const std::string& path, std::string data, bool ranges, bool length) {
  std::lock_guard lk(mu_);
  files_[path] = File{std::move(data), ranges, length};
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::map<std::string, int64_t> FaultServer::faultCounts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

// Sums a copy taken under the lock, so the mutex is not held while adding.
int64_t FaultServer::faults() const {
  int64_t n = 0;
  for (const auto& [k, v] : faultCounts()) n += v;
  return n;
}

void FaultServer::count(const std::string& kind) {
  std::lock_guard lk(mu_);
  ++counts_[kind];
}

// Both bounds are inclusive. The draw happens under the mutex because every serving thread shares
// `rng_`.
int FaultServer::rnd(int lo, int hi) {
  std::lock_guard lk(mu_);
  return std::uniform_int_distribution<int>(lo, hi)(rng_);
}

// The 100 ms poll timeout lets the loop notice `stop_` even when no client connects.
void FaultServer::loop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lk(mu_);
      open_.insert(fd);
    }
    // `active_` is raised before the thread exists, so the destructor cannot see zero while a
    // connection is about to be served.
    ++active_;
    // The socket leaves `open_` before it is closed, so the destructor never shuts down a
    // descriptor number that has been closed and perhaps reused.
    std::thread([this, fd] {
      serve(fd);
      {
        std::lock_guard lk(mu_);
        open_.erase(fd);
      }
      ::close(fd);
      --active_;
    }).detach();
  }
}

// A connection whose request head cannot be read gets no answer and is not counted as a request.
// Shutting only the write side afterwards gives the client end-of-stream.
void FaultServer::serve(int fd) {
  RawRequest req;
  if (!readRequestHead(fd, req)) return;
  ++requests_;
  answer(fd, req);
  ::shutdown(fd, SHUT_WR);
}

// Writes at most 64 KiB at a time and checks `stop_` between writes. MSG_NOSIGNAL makes a write to
// a vanished peer return an error instead of raising SIGPIPE. `bytes_` counts whatever the kernel
// accepted, including the partial bodies that faults send.
bool FaultServer::send(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (stop_) return false;
    size_t n = std::min<size_t>(bytes.size() - off, 65536);
    ssize_t w = ::send(fd, bytes.data() + off, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
    bytes_ += w;
  }
  return true;
}

bool FaultServer::pause(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(10ms);
  }
  return !stop_;
}

// With a rate of 0.25, a uniform draw below 0.25 picks a fault, so about one request in four gets
// one. Each of the eight kinds is then equally likely. An empty string means a normal answer.
std::string FaultServer::pickFault() {
  static const char* kinds[] = {"close", "reset", "5xx", "stall", "trickle", "overrun", "other-range", "ignore-range"};
  std::lock_guard lk(mu_);
  if (std::uniform_real_distribution<double>(0, 1)(rng_) >= rate_.load()) return "";
  return kinds[std::uniform_int_distribution<int>(0, 7)(rng_)];
}

void FaultServer::answer(int fd, const RawRequest& req) {
  // The query is dropped, so "/a.bin?x=1" finds "/a.bin".
  std::string path = req.path.substr(0, req.path.find('?'));
  File f;
  {
    std::lock_guard lk(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) {
      send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    f = it->second;
  }
  const int64_t size = static_cast<int64_t>(f.data.size());
  const bool ranged = f.ranges && req.hasRange;
  // For a 1000-byte file, "bytes=990-2000" and an open end both clamp `e` to 999, giving s=990,
  // e=999. A start of 1000, or a start past the end, gets 416.
  int64_t s = 0, e = size - 1;
  if (ranged) {
    s = req.rangeStart;
    e = req.rangeEnd < 0 || req.rangeEnd >= size ? size - 1 : req.rangeEnd;
    if (s >= size || s > e) {
      send(fd, "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }

  std::string fault = pickFault();
  // Faults about ranges only make sense for a range request.
  if (!ranged && (fault == "overrun" || fault == "other-range" || fault == "ignore-range")) fault = "close";
  // The fault is counted before anything is sent, so it is recorded even if the client leaves
  // early.
  if (!fault.empty()) count(fault);

  if (fault == "5xx") {
    static const char* lines[] = {"500 Internal Server Error", "502 Bad Gateway", "503 Service Unavailable"};
    send(fd, std::string("HTTP/1.1 ") + lines[rnd(0, 2)] + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbusy\n");
    return;
  }
  // The whole file is sent, and the headers then take the 200 path below despite the range
  // request.
  if (fault == "ignore-range") {
    s = 0;
    e = size - 1;
  }
  // For s=0, e=99 the client gets bytes 1 to 99, and Content-Range reports 1-99. A one-byte range
  // stays as asked.
  if (fault == "other-range" && s < e) ++s;
  std::string body = f.data.substr(static_cast<size_t>(s), static_cast<size_t>(e - s + 1));
  std::string extra;
  // Content-Length below includes these extra bytes while Content-Range still names only s-e, so
  // the body length disagrees with the stated range.
  if (fault == "overrun") {
    // What follows the range in the file, or noise at the end of it.
    size_t more = static_cast<size_t>(rnd(1, 4096));
    extra = static_cast<size_t>(e + 1) < f.data.size() ? f.data.substr(static_cast<size_t>(e + 1), more)
                                                       : std::string(more, '\x5a');
  }

  std::string head;
  if (ranged && fault != "ignore-range") {
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(s) + "-" + std::to_string(e) +
           "/" + std::to_string(size) + "\r\nContent-Length: " + std::to_string(body.size() + extra.size()) + "\r\n";
    body += extra;
  } else if (f.length) {
    head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  } else {
    // Without a length the body goes in chunks, whose last one marks the
    // end: a connection that closes early is then told apart from the end.
    // (A body that simply ends with the connection cannot be checked by any
    // client.)
    head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    // A 40000-byte body becomes chunks of hex sizes 4000, 4000 and 1c40, then the zero-size
    // terminator. An empty body yields only the terminator.
    std::string wire;
    char size[32];
    for (size_t off = 0; off < body.size(); off += 16384) {
      size_t n = std::min<size_t>(16384, body.size() - off);
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      wire += size;
      wire.append(body, off, n);
      wire += "\r\n";
    }
    body = wire + "0\r\n\r\n";
  }
  head += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!send(fd, head)) return;

  // `cut` lies in [0, size-1], so at least one byte of the body (chunk framing included) is
  // withheld until a stall ends. An empty body has a cut of 0.
  if (fault == "close" || fault == "reset" || fault == "stall") {
    size_t cut = body.empty() ? 0 : static_cast<size_t>(rnd(0, static_cast<int>(std::min<size_t>(body.size() - 1, 1 << 30))));
    if (!send(fd, body.substr(0, cut))) return;
    if (fault == "stall") {
      if (!pause(rnd(1000, 3000))) return;
      send(fd, body.substr(cut));
      return;
    }
    // A zero linger time makes the close that follows abort the connection with a reset rather
    // than end it normally.
    if (fault == "reset") {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    return;
  }
  // Sends pieces of 512 to 4096 bytes with 5 to 25 ms gaps for a window of 0.5 to 2 s, then the
  // rest at once. The whole body still arrives unless sending fails or the server stops.
  if (fault == "trickle") {
    size_t off = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rnd(500, 2000));
    while (off < body.size() && std::chrono::steady_clock::now() < until) {
      size_t n = std::min<size_t>(body.size() - off, static_cast<size_t>(rnd(512, 4096)));
      if (!send(fd, body.substr(off, n)) || !pause(rnd(5, 25))) return;
      off += n;
    }
    send(fd, body.substr(off));
    return;
  }
  send(fd, body);
}

}  // namespace bdxtest
