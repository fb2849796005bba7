#include "support/web_servers.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include "support/tls.h"

namespace bdxtest {

using namespace std::chrono_literals;

namespace {

// Servers that run their workers as another user read the folder as that user.
void openToAll(const fs::path& p) {
  // fs::permissions replaces the bits by default, so the result is exactly rwx for the owner and
  // read plus search for group and others. A worker running as another user, such as nobody, can
  // then enter and list the folder.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

}  // namespace

// Gives the label used in messages for each kind; "?" is reached only for a value outside the
// enum.
const char* WebServer::name(WebKind k) {
  switch (k) {
    case WebKind::Apache: return "apache2";
    case WebKind::Nginx: return "nginx";
    case WebKind::Lighttpd: return "lighttpd";
    case WebKind::Caddy: return "caddy";
    case WebKind::H2O: return "h2o";
    case WebKind::Python: return "python-http.server";
  }
  return "?";
}

// Lists the kinds in declaration order, so a table of cases runs once per server.
std::vector<WebKind> allWebKinds() {
  return {WebKind::Apache, WebKind::Nginx, WebKind::Lighttpd, WebKind::Caddy, WebKind::H2O, WebKind::Python};
}

WebServer::WebServer(WebKind kind) : kind_(kind) {
  // The temporary folder itself must be searchable by other users, or workers could not reach www
  // below it.
  openToAll(dir_.path());
  if (kind == WebKind::Nginx) {
    // The extra location block turns ranges off and adds the gzip header under /enc/, as the other
    // configs do.
    nginx_ = std::make_unique<Nginx>("    location /enc/ { max_ranges 0; add_header Content-Encoding gzip; }\n");
    root_ = nginx_->root();
    port_ = nginx_->port();
    // The helper's root and its parent are opened up the same way as the folders made below.
    openToAll(root_.parent_path());
    openToAll(root_);
    // Returning here leaves proc_ unstarted; the destructor tells this case apart by nginx_ being
    // set.
    return;
  }
  root_ = dir_.path() / "www";
  // Makes www and www/enc in one call.
  fs::create_directories(root_ / "enc");
  openToAll(root_);
  openToAll(root_ / "enc");
  // The port is chosen before the server binds it; the poll below catches a server that fails to
  // come up.
  port_ = freePort();
  const std::string d = dir_.str(), www = root_.string(), port = std::to_string(port_);
  // Only Apache and H2O read the certificate, as the TLS servers.
  const TestCert& cert = testCert();
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  switch (kind) {
    case WebKind::Apache: {
      // The config points DefaultRuntimeDir, PidFile and Mutex into this folder.
      fs::create_directories(dir_.path() / "run");
      const std::string mods = "/usr/lib/apache2/modules/";
      // Loads only the needed modules, serves www over TLS with HTTP/2 and disables ranges under
      // www/enc with MaxRanges none.
      writeFile(dir_.path() / "httpd.conf",
                "ServerRoot " + d + "\nDefaultRuntimeDir " + d + "/run\nPidFile " + d + "/run/httpd.pid\n"
                "Mutex file:" + d + "/run default\nListen 127.0.0.1:" + port + "\nServerName 127.0.0.1\n"
                "LoadModule mpm_event_module " + mods + "mod_mpm_event.so\n"
                "LoadModule authz_core_module " + mods + "mod_authz_core.so\n"
                "LoadModule mime_module " + mods + "mod_mime.so\n"
                "LoadModule socache_shmcb_module " + mods + "mod_socache_shmcb.so\n"
                "LoadModule ssl_module " + mods + "mod_ssl.so\n"
                "LoadModule http2_module " + mods + "mod_http2.so\n"
                "User nobody\nGroup nogroup\nErrorLog " + d + "/error.log\nTypesConfig /etc/mime.types\n"
                // The stock line of Debian's mime.conf.
                "AddEncoding x-gzip .gz .tgz\n"
                "DocumentRoot " + www + "\n<Directory " + www + ">\n  Require all granted\n</Directory>\n"
                "<Directory " + www + "/enc>\n  MaxRanges none\n</Directory>\n"
                "SSLEngine on\nSSLCertificateFile " + cert.cert.string() + "\nSSLCertificateKeyFile " +
                    cert.key.string() + "\nProtocols h2 http/1.1\nKeepAliveTimeout 30\n");
      // -DFOREGROUND keeps apache2 in the foreground, so proc_ tracks the server itself and its
      // stderr.
      argv = {"/usr/sbin/apache2", "-f", d + "/httpd.conf", "-DFOREGROUND"};
      break;
    }
    case WebKind::Lighttpd:
      // mod_setenv adds the response header under /enc/, where range requests are also disabled;
      // every file is typed application/octet-stream.
      writeFile(dir_.path() / "lighttpd.conf",
                "server.document-root = \"" + www + "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + port +
                    "\nserver.modules += ( \"mod_setenv\" )\n"
                    "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n"
                    "server.errorlog = \"" + d + "/error.log\"\n"
                    "$HTTP[\"url\"] =~ \"^/enc/\" {\n"
                    "  setenv.set-response-header = ( \"Content-Encoding\" => \"gzip\" )\n"
                    "  server.range-requests = \"disable\"\n}\n");
      argv = {"/usr/sbin/lighttpd", "-D", "-f", d + "/lighttpd.conf"};
      break;
    case WebKind::Caddy:
      writeFile(dir_.path() / "Caddyfile", "{\n\tadmin off\n\tauto_https off\n}\nhttp://127.0.0.1:" + port +
                                                 " {\n\troot * " + www +
                                                 "\n\tfile_server\n\theader /enc/* Content-Encoding gzip\n}\n");
      argv = {"/usr/bin/caddy", "run", "--config", d + "/Caddyfile", "--adapter", "caddyfile"};
      // Caddy keeps data in the home folder: a folder of the test's own.
      env = {{"HOME", d}, {"XDG_DATA_HOME", d}, {"XDG_CONFIG_HOME", d}};
      break;
    case WebKind::H2O:
      writeFile(dir_.path() / "h2o.conf",
                "listen:\n  host: 127.0.0.1\n  port: " + port + "\n  ssl:\n    certificate-file: " +
                    cert.cert.string() + "\n    key-file: " + cert.key.string() +
                    "\nuser: nobody\nerror-log: " + d + "/error.log\nhosts:\n  default:\n    paths:\n"
                    "      /enc:\n        file.dir: " + www + "/enc\n        header.set: \"Content-Encoding: gzip\"\n"
                    "      /:\n        file.dir: " + www + "\n");
      argv = {"/usr/bin/h2o", "-c", d + "/h2o.conf"};
      break;
    case WebKind::Python:
      // Debian's own, whatever else is first on the PATH.
      argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www, port};
      break;
    // The Nginx case has already returned above; it is listed so the switch covers every kind.
    case WebKind::Nginx: break;
  }
  // env is empty for every kind but Caddy.
  proc_.start(argv, env);
  // Polls up to 1000 times at 10 ms, about 10 seconds, and returns as soon as the port accepts a
  // connection.
  for (int i = 0; i < 1000; ++i) {
    if (canConnect(port_)) return;
    // A process that has exited will never listen, so the wait ends early and the error is
    // reported.
    if (!proc_.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  // The message carries the error log and stderr so the reason for the failure shows.
  throw std::runtime_error(std::string(name()) + " did not start: " + log());
}

WebServer::~WebServer() {
  // For Nginx proc_ was never started, so there is nothing to signal here.
  if (nginx_) return;
  // SIGTERM first; SIGKILL only if the process is still running after 5 seconds, followed by up to
  // 5 more seconds of waiting.
  proc_.signal(SIGTERM);
  if (!proc_.wait(5s)) {
    proc_.signal(SIGKILL);
    proc_.wait(5s);
  }
}

std::string WebServer::url(const std::string& path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         (path.empty() || path[0] != '/' ? "/" : "") + path;
}

std::string WebServer::put(const std::string& relPath, const std::string& data, std::chrono::seconds age) {
  const fs::path p = root_ / relPath;
  writeFile(p, data);
  // Read and write for the owner and read for all others, so a worker running as another user can
  // read the file.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Opens each folder between the file and the root, deepest first. The walk stops at root_, which
  // is already open, or at a path with no relative part if relPath leads outside root_.
  for (fs::path up = p.parent_path(); up != root_ && up.has_relative_path(); up = up.parent_path()) openToAll(up);
  // With the default age of 100 s, the file's date lies 100 s in the past.
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  return url(relPath);
}

std::string WebServer::log() const {
  std::string text;
  try {
    // A missing or unreadable error.log (the Caddy and Python setups write none) leaves text empty
    // instead of throwing, since log() is itself used while building an error.
    text = readFile(dir_.path() / "error.log");
  } catch (...) {
  }
  return text + proc_.err();
}

}  // namespace bdxtest
