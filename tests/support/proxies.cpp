#include "support/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bdxtest {

static int connectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

static bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

static bool recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Copies both ways until either side closes.
static void pipeBoth(int a, int b) {
  char buf[65536];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!sendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
}

TestProxy::TestProxy(Kind kind)
    : kind_(kind), listener_([this](int fd) {
        ++connections_;
        if (kind_ == Kind::Http) serveHttp(fd);
        else serveSocks(fd);
      }) {}

TestProxy::~TestProxy() = default;

std::set<std::string> TestProxy::hostsSeen() const {
  std::lock_guard lk(mu_);
  return hosts_;
}

// "GET http://host:port/path HTTP/1.1" becomes "GET /path HTTP/1.1" sent to 127.0.0.1:port.
void TestProxy::serveHttp(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return;
    head += c;
  }
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (head.rfind("CONNECT ", 0) == 0) {
    // A tunnel to the named port on 127.0.0.1, whatever the host.
    {
      std::lock_guard lk(mu_);
      hosts_.insert(target.substr(0, target.rfind(':')));
    }
    int up = connectLocal(std::atoi(target.substr(target.rfind(':') + 1).c_str()));
    if (up < 0) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (sendAll(fd, ok.data(), ok.size())) pipeBoth(fd, up);
    ::close(up);
    return;
  }
  if (target.rfind("http://", 0) != 0) return;
  std::string rest = target.substr(7);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::stoi(hostport.substr(colon + 1));
  {
    std::lock_guard lk(mu_);
    hosts_.insert(host);
  }
  int up = connectLocal(port);
  if (up < 0) return;
  std::string fwd = head.substr(0, sp1 + 1) + path + head.substr(sp2);
  if (sendAll(up, fwd.data(), fwd.size())) pipeBoth(fd, up);
  ::close(up);
}

void TestProxy::serveSocks(int fd) {
  unsigned char hello[2];
  if (!recvAll(fd, reinterpret_cast<char*>(hello), 2) || hello[0] != 5) return;
  std::string methods(hello[1], '\0');
  if (!recvAll(fd, methods.data(), methods.size())) return;
  const unsigned char noAuth[2] = {5, 0};
  if (!sendAll(fd, reinterpret_cast<const char*>(noAuth), 2)) return;
  unsigned char req[4];
  if (!recvAll(fd, reinterpret_cast<char*>(req), 4) || req[1] != 1) return;
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!recvAll(fd, reinterpret_cast<char*>(a), 4)) return;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (req[3] == 3) {
    unsigned char len;
    if (!recvAll(fd, reinterpret_cast<char*>(&len), 1)) return;
    host.resize(len);
    if (!recvAll(fd, host.data(), len)) return;
  } else {
    return;
  }
  unsigned char pb[2];
  if (!recvAll(fd, reinterpret_cast<char*>(pb), 2)) return;
  int port = (pb[0] << 8) | pb[1];
  {
    std::lock_guard lk(mu_);
    hosts_.insert(host);
  }
  int up = connectLocal(port);
  const unsigned char ok[10] = {5, static_cast<unsigned char>(up < 0 ? 5 : 0), 0, 1, 127, 0, 0, 1, 0, 0};
  sendAll(fd, reinterpret_cast<const char*>(ok), 10);
  if (up < 0) return;
  pipeBoth(fd, up);
  ::close(up);
}

}  // namespace bdxtest
