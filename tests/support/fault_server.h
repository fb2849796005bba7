// A loopback file server that misbehaves on purpose. It serves files from
// memory (with or without ranges, with or without a length) and, for a share
// of the requests chosen at random, injects one fault: a connection closed or
// reset mid-body, a 5xx answer, a stall, a slow trickle, a body that runs past
// its range, an answer for another range, or a whole file for a range request.
// It counts every fault it injected and every byte it sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "support/raw_server.h"

namespace bdxtest {

class FaultServer {
 public:
  explicit FaultServer(uint32_t seed);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Serves `data` at `path` and returns its URL. Without `ranges` every answer
  // is 200 with the whole file; without `length` the answer has no
  // Content-Length and comes in chunks.
  std::string add(const std::string& path, std::string data, bool ranges = true, bool length = true);
  // Share of requests that get a fault, 0 to 1.
  void setFaultRate(double p) { rate_.store(p); }

  std::map<std::string, int64_t> faultCounts() const;
  int64_t faults() const;
  int64_t requests() const { return requests_.load(); }
  int64_t bytesSent() const { return bytes_.load(); }

 private:
  struct File {
    std::string data;
    bool ranges = true;
    bool length = true;
  };
  void loop();
  void serve(int fd);
  void answer(int fd, const RawRequest& req);
  bool send(int fd, const std::string& bytes);
  // Sleeps up to `ms`, less when the server stops; false when it stopped.
  bool pause(int ms);
  std::string pickFault();
  int rnd(int lo, int hi);
  void count(const std::string& kind);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<double> rate_{0};
  std::atomic<int64_t> requests_{0}, bytes_{0};
  mutable std::mutex mu_;  // files_, rng_, counts_, open_
  std::map<std::string, File> files_;
  std::mt19937 rng_;
  std::map<std::string, int64_t> counts_;
  std::set<int> open_;
  std::atomic<int> active_{0};
  std::thread thread_;
};

}  // namespace bdxtest
