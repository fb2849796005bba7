// A tiny HTTP server for the faults a real server does not produce: early
// closes, stalls, bodies that run past their range, answers without a length.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace bdxtest {

struct RawRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  // The range asked for: first and last byte (last -1 for an open end), or nothing.
  bool hasRange = false;
  int64_t rangeStart = 0;
  int64_t rangeEnd = -1;
};

// Reads one request head from a connection; false when it is not one.
bool readRequestHead(int fd, RawRequest& req);

class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  bool send(const std::string& bytes);  // false once the peer is gone
  int fd() const { return fd_; }

 private:
  int fd_;
};

class RawServer {
 public:
  using Handler = std::function<void(const RawRequest&, RawConn&)>;
  explicit RawServer(Handler h, std::string address = "127.0.0.1");
  ~RawServer();
  std::string url(const std::string& path) const;
  int port() const { return listener_.port(); }
  int requests() const { return requests_.load(); }

  // A well-behaved answer for `data`: 206 for a range request, else 200.
  static void serveRange(const RawRequest& req, RawConn& c, const std::string& data,
                         const std::string& extraHeaders = "");

 private:
  void serve(int fd);
  Handler handler_;
  std::string address_;
  std::atomic<int> requests_{0};
  LoopbackListener listener_;  // last: its threads end before the members they use
};

}  // namespace bdxtest
