// Independent web servers from Debian, each started on 127.0.0.1 with a
// config of its own, serving a temporary folder: the same cases run against
// all of them as a table. Every server serves the folder's files as files;
// under "enc/" each also says "Content-Encoding: gzip" (as a server does for
// .gz files with the stock mime settings), where it can without ranges.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/nginx.h"
#include "support/process.h"

namespace bdxtest {

enum class WebKind { Apache, Nginx, Lighttpd, Caddy, H2O, Python };

class WebServer {
 public:
  explicit WebServer(WebKind kind);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  WebKind kind() const { return kind_; }
  static const char* name(WebKind kind);
  const char* name() const { return name(kind_); }
  // https with HTTP/2 (the program must trust testCert(): see tls.h).
  bool tls() const { return kind_ == WebKind::Apache || kind_ == WebKind::H2O; }
  // Whether it answers byte ranges (python's http.server does not).
  bool ranges() const { return kind_ != WebKind::Python; }
  // Whether files under "enc/" come with a Content-Encoding.
  bool encodes() const { return kind_ != WebKind::Python; }

  const fs::path& root() const { return root_; }
  std::string url(const std::string& path) const;
  // Writes a file under the root, dated `age` ago: its date (and so its
  // validators) changes with every version, and lies far enough back for a
  // client to take the date as a strong validator.
  std::string put(const std::string& relPath, const std::string& data,
                  std::chrono::seconds age = std::chrono::seconds(100));
  // What the server logged, for a failure's message.
  std::string log() const;

 private:
  WebKind kind_;
  TempDir dir_;
  fs::path root_;
  int port_ = 0;
  std::unique_ptr<Nginx> nginx_;
  Process proc_;
};

std::vector<WebKind> allWebKinds();

}  // namespace bdxtest
