/*
 * Runs the fault-injecting HTTP server. LoopbackListener passes each accepted connection to serve,
 * which parses one request head with readRequestHead, counts it and hands it with a RawConn to the
 * test's handler. The handler writes whatever bytes it wants. serveRange is a ready-made correct
 * answer that handlers can call.
 */
#include "support/raw_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bdxtest {

// Loops over partial writes. MSG_NOSIGNAL makes a vanished peer a false return rather than
// SIGPIPE.
bool RawConn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// listener_ gets address_.c_str(), which is valid because address_ is declared, and so
// initialized, before listener_.
RawServer::RawServer(Handler h, std::string address)
    : handler_(std::move(h)), address_(std::move(address)), listener_([this](int fd) { serve(fd); }, address_.c_str()) {}

RawServer::~RawServer() = default;

std::string RawServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port()) + path;
}

// Reads in 4 KiB chunks until a blank line, giving up past 64 KiB or when the peer closes. Body
// bytes read past the head are discarded.
bool readRequestHead(int fd, RawRequest& req) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
    if (head.size() > 65536) return false;
  }
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // The path lies between the first and last space of the request line.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == pos || e == std::string::npos) break;
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      // Header names are lower-cased and leading spaces are stripped from values. A repeated
      // header keeps its last value.
      std::transform(k.begin(), k.end(), k.begin(), ::tolower);
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      req.headers[k] = v;
    }
    pos = e + 2;
  }
  auto it = req.headers.find("range");
  // Only the leading range of a bytes= header is read: bytes=100-199 gives 100 and 199, and
  // bytes=100- gives 100 and -1.
  if (it != req.headers.end() && it->second.rfind("bytes=", 0) == 0) {
    std::string spec = it->second.substr(6);
    size_t dash = spec.find('-');
    req.hasRange = true;
    req.rangeStart = std::stoll(spec.substr(0, dash));
    std::string end = spec.substr(dash + 1);
    req.rangeEnd = end.empty() ? -1 : std::stoll(end);
  }
  return true;
}

void RawServer::serve(int fd) {
  RawRequest req;
  if (!readRequestHead(fd, req)) return;
  // requests_ counts only connections that delivered a complete head.
  ++requests_;
  RawConn c(fd);
  handler_(req, c);
}

void RawServer::serveRange(const RawRequest& req, RawConn& c, const std::string& data,
                           const std::string& extraHeaders) {
  int64_t size = static_cast<int64_t>(data.size());
  if (req.hasRange) {
    int64_t s = req.rangeStart;
    // An open or too-large end is clamped to the last byte. With 1024 bytes, bytes=1000- serves 24
    // bytes with Content-Range bytes 1000-1023/1024.
    int64_t e = req.rangeEnd < 0 || req.rangeEnd >= size ? size - 1 : req.rangeEnd;
    std::string body = data.substr(static_cast<size_t>(s), static_cast<size_t>(e - s + 1));
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Range: bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" + std::to_string(size) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
    return;
  }
  // extraHeaders goes between Connection and the blank line, so each of its lines must end with
  // CRLF.
  c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n" + extraHeaders +
         "\r\n" + data);
}

}  // namespace bdxtest
