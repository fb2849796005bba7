#include "support/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <csignal>
#include <stdexcept>
#include <thread>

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

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE, so a client hanging up cannot end the test
// process.
static bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes. A peer that closes early (recv returns 0) or an error gives false, so
// callers never parse a short SOCKS message.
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
    // The relay ends on 30 seconds with no traffic either way, on a poll error, once either side
    // closes or when a send fails. Callers close `up` afterwards.
    if (::poll(p, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as readable, so the following recv sees the close or error and
      // the loop ends instead of spinning.
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!sendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
}

// connections_ is bumped before the protocol handler runs, so it also counts connections that fail
// to parse.
TestProxy::TestProxy(Kind kind)
    : kind_(kind), listener_([this](int fd) {
        ++connections_;
        if (kind_ == Kind::Http) serveHttp(fd);
        else serveSocks(fd);
      }) {}

TestProxy::~TestProxy() = default;

// Returns a copy taken under mu_, because handler threads may insert while a test reads.
std::set<std::string> TestProxy::hostsSeen() const {
  std::lock_guard lk(mu_);
  return hosts_;
}

// "GET http://host:port/path HTTP/1.1" becomes "GET /path HTTP/1.1" sent to 127.0.0.1:port.
void TestProxy::serveHttp(int fd) {
  std::string head;
  char c;
  // Reads the head one byte at a time so nothing past the blank line is consumed. Any body bytes
  // stay in the socket for pipeBoth to forward.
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
    // The 200 line goes out only after the upstream connect succeeded. When the connect fails, the
    // client just sees its connection close.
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
  // The greeting is version 5 and a method count, followed by that many method bytes. Those bytes
  // are read and ignored, and the reply always picks method 0, no authentication.
  if (!recvAll(fd, reinterpret_cast<char*>(hello), 2) || hello[0] != 5) return;
  std::string methods(hello[1], '\0');
  if (!recvAll(fd, methods.data(), methods.size())) return;
  const unsigned char noAuth[2] = {5, 0};
  if (!sendAll(fd, reinterpret_cast<const char*>(noAuth), 2)) return;
  unsigned char req[4];
  // The request header is version, command, reserved byte and address type. Only command 1
  // (CONNECT) goes on.
  if (!recvAll(fd, reinterpret_cast<char*>(req), 4) || req[1] != 1) return;
  std::string host;
  // Address type 1 is four IPv4 bytes, rendered dotted. Type 3 is a length byte followed by a host
  // name. Any other type closes the connection.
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
  // The port is in network byte order: bytes 0x1F 0x90 give 8080.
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

namespace {

using namespace std::chrono_literals;

// Hashes the password by running openssl passwd with the given scheme option. Trailing line ends
// are stripped so the hash fits into one passwd or shadow line. Throws with openssl's standard
// error when it exits non-zero.
std::string hashPassword(const char* scheme, const std::string& password) {
  const auto r = runToEnd({"openssl", "passwd", scheme, password});
  if (r.exitCode != 0) throw std::runtime_error("openssl passwd failed: " + r.err);
  std::string h = r.out;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

// Polls every 10 ms, up to 1000 times, and stops early once the child has exited. Either way it
// throws with the server's log, so a failed start shows why.
void awaitPort(Process& p, int port, const std::string& what, const std::function<std::string()>& log) {
  for (int i = 0; i < 1000; ++i) {
    if (canConnect(port)) return;
    if (!p.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error(what + " did not start: " + log());
}

// Gives the child 5 seconds to exit on SIGTERM, then kills it and waits up to 5 more seconds. The
// callers' destructors run this before their TempDir member removes the folder holding the config.
void endProcess(Process& p) {
  p.signal(SIGTERM);
  if (!p.wait(5s)) {
    p.signal(SIGKILL);
    p.wait(5s);
  }
}

}  // namespace

Squid::Squid(const std::string& user, const std::string& password) : port_(freePort()) {
  // squid's workers and helpers run as its own user.
  fs::permissions(dir_.path(), fs::perms::all);
  const std::string d = dir_.str();
  writeFile(dir_ / "passwd", user + ":" + hashPassword("-1", password) + "\n");
  // The password file stays readable by others, so the auth helper, running as the server's user,
  // can read it.
  fs::permissions(dir_ / "passwd", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  writeFile(dir_ / "squid.conf",
            "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename " + d + "/squid.pid\ncache_log " + d +
                "/cache.log\naccess_log stdio:" + d + "/access.log\ncache deny all\ncache_mem 8 MB\ncoredump_dir " +
                d + "\nshutdown_lifetime 0 seconds\n"
                "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/passwd\n"
                "auth_param basic realm brindlex-test\nacl authed proxy_auth REQUIRED\n"
                "http_access allow authed\nhttp_access deny all\n");
  // -N keeps the server in the foreground, so proc_ tracks the server itself and endProcess
  // signals it directly.
  proc_.start({"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"});
  awaitPort(proc_, port_, "squid", [this] { return log(); });
}

Squid::~Squid() { endProcess(proc_); }

// The log file's contents followed by the child's standard error. If reading the file throws, only
// standard error is returned.
std::string Squid::log() const {
  try {
    return readFile(dir_ / "cache.log") + proc_.err();
  } catch (...) {
    return proc_.err();
  }
}

Dante::Dante(const std::string& user, const std::string& password) : port_(freePort()) {
  const std::string d = dir_.str();
  // These copies are the system's files plus one added user, so the server's username check finds
  // that user as a normal account.
  writeFile(dir_ / "passwd", readFile("/etc/passwd") + user + ":x:64000:64000::/nonexistent:/usr/sbin/nologin\n");
  writeFile(dir_ / "shadow", readFile("/etc/shadow") + user + ":" + hashPassword("-6", password) + ":19000:0:99999:7:::\n");
  writeFile(dir_ / "danted.conf",
            "logoutput: " + d + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                "\nexternal: 127.0.0.1\nsocksmethod: username\nclientmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 socksmethod: username }\n");
  // The shell gets the folder as $0. The bind mounts happen in a private mount namespace, so only
  // this child sees the extra user. exec replaces the shell so that endProcess's signals reach the
  // server.
  proc_.start({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
               "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/shadow\" /etc/shadow && "
               "exec /usr/sbin/danted -f \"$0/danted.conf\"",
               d});
  awaitPort(proc_, port_, "danted", [this] { return log(); });
}

Dante::~Dante() { endProcess(proc_); }

std::string Dante::log() const {
  try {
    return readFile(dir_ / "danted.log") + proc_.err();
  } catch (...) {
    return proc_.err();
  }
}

}  // namespace bdxtest
