// Small proxies for tests: an HTTP proxy (absolute-form requests) and a SOCKS5
// proxy. Both map every host name to 127.0.0.1, so a link whose host name
// resolves nowhere can still be fetched through them, and only through them.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/process.h"

namespace bdxtest {

class TestProxy {
 public:
  enum class Kind { Http, Socks5 };
  explicit TestProxy(Kind kind);
  ~TestProxy();
  int port() const { return listener_.port(); }
  int connections() const { return connections_.load(); }
  // Host names that clients asked the proxy to reach.
  std::set<std::string> hostsSeen() const;

 private:
  void serveHttp(int fd);
  void serveSocks(int fd);
  Kind kind_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::set<std::string> hosts_;
  LoopbackListener listener_;  // last: its threads end before the members they use
};

// squid as an HTTP proxy that wants a login (Basic, against a password file
// of its own): plain requests and CONNECT tunnels, to any port of 127.0.0.1.
class Squid {
 public:
  Squid(const std::string& user, const std::string& password);
  ~Squid();
  int port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  Process proc_;
};

// dante as a SOCKS5 proxy that wants a user name and password (RFC 1929). It
// checks them against the system's users: it runs in a mount namespace of
// its own where the password files also hold this user.
class Dante {
 public:
  Dante(const std::string& user, const std::string& password);
  ~Dante();
  int port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  Process proc_;
};

}  // namespace bdxtest
