// The HTTP client of all transfers: libcurl easy handles over one share
// (connections, DNS, TLS sessions) per client generation. A client is an
// immutable value; settings changes build a new one, and requests already
// running keep the one they started with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace bdx {

// How requests reach the network.
struct ProxyConfig {
  enum class Mode { Direct, Fixed, Environment } mode = Mode::Direct;
  std::string fixedURL;  // "http://host:port" or "socks5h://host:port" for Fixed
  // The fixed proxy's login (a secret), when it wants one: Basic or Digest
  // for an HTTP proxy, user name and password (RFC 1929) for SOCKS5.
  std::string user;
  std::string password;
};

struct HttpResponse {
  long status = 0;
  std::string statusLine;                     // "404 Not Found"
  std::map<std::string, std::string> headers;  // final response, lower-case names, last value wins
  int64_t contentLength = -1;                 // -1 when the server sent none
  std::string url;          // the address that gave this answer (after the redirects followed)
  std::string redirectURL;  // where a redirect that was not followed leads; empty otherwise
  std::string header(const std::string& lowerName) const;
};

struct HttpGet {
  std::string url;
  std::string userAgent;
  std::string range;     // "0-0", "100-199", "100-" or empty for none
  // The version of the file the range must come from: an entity tag or an
  // HTTP date. A server that no longer has that version answers with the
  // whole file (200) instead of the range.
  std::string ifRange;
  // The browser's referrer and cookies. The cookies go only to `cookieHost`
  // (the host of the task's own link), never to a host a redirect leads to.
  std::string referer;
  // The link the referrer was given with (empty: `url`): it reaches that
  // link's origin unchanged, any other only as its origin (referer_rule.h).
  std::string refererLink;
  std::string cookie;
  std::string cookieHost;
  bool cookieSecure = false;  // only over https
  // Redirects are followed (at most 10); with a referrer, one at a time, so
  // that each carries the Referer its own address may get (redirect_walk.h).
  bool followRedirects = true;
  // Set on the hops of a redirect chain followed one at a time: whether the
  // chain's first link reached this machine or its local link, which decides
  // where its redirects may lead (platform/self_connection.h).
  std::optional<bool> redirectedFromLocal;
  // A connection that delivers no byte for this long is given up.
  std::chrono::seconds stallTimeout{60};
};

// Called with each piece of the final response's body; return false to stop
// reading (the request then ends without error).
using BodySink = std::function<bool(const HttpResponse&, const char* data, size_t n)>;

struct HttpResult {
  HttpResponse response;
  std::string error;    // transport error text; empty on success
  bool cancelled = false;
  bool truncated = false;  // the connection closed before the promised length arrived
  bool startedLocal = false;  // the first connection reached this machine or its local link
  bool ok() const { return error.empty() && !cancelled; }
};

// The kept-alive connection of one caller, carried from request to request:
// a request made with it goes out on the connection the one before left open,
// when it can. Used by one thread at a time; libcurl does not support sharing
// connections between threads, so each connection thread keeps its own.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

 private:
  friend class HttpClient;
  void reset();
  void* multi_ = nullptr;            // the CURLM that keeps the connection
  std::shared_ptr<void> madeWith_;   // the client's shared caches it was opened with
};

class HttpClient {
 public:
  explicit HttpClient(ProxyConfig proxy);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET and streams the body to `sink`. Ends early, with `cancelled`
  // set, when `stop` is requested. With `conn` the request may reuse the
  // connection the caller's previous request left open, and leaves its own
  // open for the next one; without, the connection ends with the request.
  HttpResult get(const HttpGet& req, std::stop_token stop, const BodySink& sink,
                 HttpConnection* conn = nullptr) const;

  const ProxyConfig& proxy() const { return proxy_; }

 private:
  struct Share;
  ProxyConfig proxy_;
  std::shared_ptr<Share> share_;
};

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string statusText(long code);

// Makes a link safe to hand to libcurl: characters that may not stand in a
// URL (blanks, controls, non-ASCII bytes, quotes and brackets) are
// percent-escaped, as browsers do; everything else is kept as it was.
std::string escapeForRequest(const std::string& url);

}  // namespace bdx
