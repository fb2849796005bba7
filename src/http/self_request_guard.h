// The check of every connection a request of the HTTP client makes, on the
// address actually connected to (platform/self_connection.h says what is
// refused): when libcurl opens a socket, and again before each request goes
// out on a connection, new or kept alive, after every redirect.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>

namespace bdx {

class SelfRequestGuard {
 public:
  // `viaProxy` says whether a request to a host goes through a proxy: the
  // connection then reaches the proxy, and the link's own host is judged by
  // its name.
  // `redirectedFromLocal`: the request is a hop of a redirect chain followed
  // one at a time, whose first link did (or did not) reach this machine.
  SelfRequestGuard(std::function<bool(const std::string& host)> viaProxy, std::optional<bool> redirectedFromLocal);
  SelfRequestGuard(const SelfRequestGuard&) = delete;
  SelfRequestGuard& operator=(const SelfRequestGuard&) = delete;

  // Hooks the guard into an easy handle; the guard outlives the transfer.
  void install(CURL* easy);
  // Why a connection was refused; empty when none was.
  const std::string& refusal() const { return refusal_; }
  // Whether the first connection reached this machine or its local link.
  bool startedLocal() const { return startedLocal_; }

 private:
  bool allowed(const std::string& ip, int port);
  static curl_socket_t openSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
  static int beforeRequest(void* self, char* primaryIP, char* localIP, int primaryPort, int localPort);

  std::function<bool(const std::string&)> viaProxy_;
  CURL* easy_ = nullptr;
  bool chained_ = false;       // every connection is a redirect's
  bool started_ = false;       // the first connection has been judged
  bool startedLocal_ = false;  // and it reached this machine or its link
  std::string refusal_;
};

}  // namespace bdx
