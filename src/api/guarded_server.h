// The loopback HTTP server with what the API needs beyond a plain one: it
// serves only connections from programs of its own user, and it bounds how
// long a client may take, so slow or idle clients cannot hold it up.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>

namespace bdx {

struct ConnectionLimits {
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idle{5000};
  // From a request's first byte to the end of its head (request line and headers).
  std::chrono::milliseconds head{5000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body{15000};
  // Longest wait for the client to take more of an answer.
  std::chrono::milliseconds writeStall{15000};
};

class GuardedServer : public httplib::Server {
 public:
  // `peerCheck` decides on each accepted connection before anything is read
  // from it; a refused one is closed unanswered.
  explicit GuardedServer(ConnectionLimits limits = {},
                         std::function<bool(socket_t)> peerCheck = defaultPeerCheck());
  static std::function<bool(socket_t)> defaultPeerCheck();
  // bind_to_port with a queue of waiting connections long enough for a burst
  // of clients (the library asks the system for 5): beyond the queue the
  // system drops new connections and the clients wait seconds to try again.
  bool bindWithBacklog(const std::string& host, int port, int backlog = 1024);

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  std::function<bool(socket_t)> peerCheck_;
};

}  // namespace bdx
