// A TCP listener on 127.0.0.1 at a free port that serves every connection on
// a thread of its own; the servers of the tests are built on it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace bdxtest {

class LoopbackListener {
 public:
  // `serve` gets each accepted socket; the listener closes it afterwards.
  // `address`: another loopback address (127.0.0.2) plays a second host.
  explicit LoopbackListener(std::function<void(int fd)> serve, const char* address = "127.0.0.1");
  ~LoopbackListener();  // stops accepting and waits for every connection's thread
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace bdxtest
