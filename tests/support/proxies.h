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

namespace bdxtest {

class TestProxy {
 public:
  enum class Kind { Http, Socks5 };
  explicit TestProxy(Kind kind);
  ~TestProxy();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Host names that clients asked the proxy to reach.
  std::set<std::string> hostsSeen() const;

 private:
  void loop();
  void serveHttp(int fd);
  void serveSocks(int fd);
  Kind kind_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::set<std::string> hosts_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace bdxtest
