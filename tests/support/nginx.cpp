/*
 * Writes a config that keeps the web server's files, temp folders and logs inside a temporary
 * folder and listens on a free loopback port. It then starts the server in the foreground as a
 * single process and waits until the port accepts connections.
 */
#include "support/nginx.h"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace bdxtest {

using namespace std::chrono_literals;

Nginx::Nginx(const std::string& extra) : www_(dir_.path() / "www"), port_(freePort()) {
  fs::create_directories(www_);
  fs::create_directories(dir_.path() / "tmp");
  std::string d = dir_.str();
  // Without daemon mode or a master process, the started pid is the server itself, so `proc_` can
  // signal and wait on it. /norange/ refuses ranges, /slow/ is rate-limited, and /redir/a/b
  // answers with a temporary redirect to /a/b.
  std::string conf =
      "worker_processes 1;\n"
      "daemon off;\n"
      "master_process off;\n"
      "error_log " + d + "/error.log;\n"
      "pid " + d + "/nginx.pid;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  access_log off;\n"
      "  default_type application/octet-stream;\n"
      "  client_body_temp_path " + d + "/tmp/body;\n"
      "  proxy_temp_path " + d + "/tmp/proxy;\n"
      "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
      "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
      "  scgi_temp_path " + d + "/tmp/scgi;\n"
      "  sendfile on;\n"
      "  keepalive_requests 10000;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
      "    root " + www_.string() + ";\n"
      "    location /norange/ { max_ranges 0; }\n"
      "    location /slow/ { limit_rate 100k; }\n"
      "    location /redir/ { rewrite ^/redir/(.*)$ /$1 redirect; }\n"
      + extra +
      "  }\n"
      "}\n";
  writeFile(dir_.path() / "nginx.conf", conf);
  proc_.start({"nginx", "-p", d, "-c", (dir_.path() / "nginx.conf").string(), "-e", d + "/error.log"});
  // Makes up to 500 checks 10 ms apart, about five seconds. It stops early if the process dies,
  // then throws with the error log and stderr.
  for (int i = 0; i < 500; ++i) {
    if (canConnect(port_)) return;
    if (!proc_.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("nginx did not start: " + readFile(dir_.path() / "error.log") + proc_.err());
}

// The server gets five seconds after SIGTERM before it is killed.
Nginx::~Nginx() {
  proc_.signal(SIGTERM);
  if (!proc_.wait(5s)) {
    proc_.signal(SIGKILL);
    proc_.wait(5s);
  }
}

// Adds a missing leading slash: "a.bin" and "/a.bin" both give the same URL, and an empty path
// gives the root "/".
std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

// `relPath` should be relative: an absolute path would replace `www_` in the path join and land
// outside the served root.
std::string Nginx::serve(const std::string& relPath, const std::string& data) {
  writeFile(www_ / relPath, data);
  return url(relPath);
}

}  // namespace bdxtest
