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

}  // namespace bdxtest
