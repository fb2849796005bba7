#include "api/api.h"
#include "engine/strutil.h"
#include "platform/platform.h"

namespace bdx {

void writeJSON(httplib::Response& res, const ojson& value) {
  res.status = 200;
  res.set_content(dumpJSON(value) + "\n", "application/json; charset=utf-8");
}

void httpError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

TaskPtr taskOr404(Manager& m, const std::string& id, httplib::Response& res) {
  auto t = m.getTask(id);
  if (!t) httpError(res, 404, "no such task");
  return t;
}

ApiServer::ApiServer(int port, std::vector<Route> routes, const ExtensionPairing* pairing)
    : port_(port), routes_(std::move(routes)), pairing_(pairing) {
  for (const auto& r : routes_) byPath_.emplace(r.path, &r.handler);
  // Requests from the page, a second start of the program and the browser
  // extension; long operations (hashing, scans) hold only their own request.
  svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr_.set_read_timeout(10, 0);
  svr_.set_write_timeout(60, 0);
  svr_.set_keep_alive_timeout(30);
  svr_.set_keep_alive_max_count(1000);
  // Large enough for a 16 MiB torrent in Base64; nothing legitimate is bigger.
  svr_.set_payload_max_length(64u << 20);
  // One listener per port. The server library would set SO_REUSEPORT, which
  // lets a second program (or a second copy of this one) bind the same port
  // and silently take half of the connections; the port must stay ours alone.
  svr_.set_socket_options([](socket_t sock) { platform::setListenerExclusive(static_cast<uintptr_t>(sock)); });
  svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (requestAllowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    httpError(res, 403, "forbidden");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto any = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  const std::string all = "(.*)";
  svr_.Get(all, any);
  svr_.Post(all, any);
  svr_.Put(all, any);
  svr_.Patch(all, any);
  svr_.Delete(all, any);
  // A browser asks with OPTIONS before a request it would not send unasked
  // (CORS preflight). Nothing legitimate needs one, and the question itself
  // must never act: it is answered here, without CORS headers, so the browser
  // also drops the request it asked about.
  svr_.Options(all, [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Allow", "GET, POST");
  });
  svr_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    httpError(res, 500, "internal error");
  });
}

ApiServer::~ApiServer() { stop(); }

void ApiServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  auto it = byPath_.find(req.path);
  if (it == byPath_.end()) {
    httpError(res, 404, "404 page not found");
    return;
  }
  (*it->second)(req, res);
}

// The API is reachable from the loopback interface only, but any web page the
// user visits could still send requests to it. So: the Host must name this
// listener (against DNS rebinding), and a request from a browser must come
// from the page itself or from Brindlex's own extension (against cross-site
// use and against other extensions, which any page can bring along).
bool ApiServer::requestAllowed(const httplib::Request& req) const {
  const std::string p = std::to_string(port_);
  std::string host = toLower(req.get_header_value("Host"));
  bool hostOK = host == "127.0.0.1:" + p || host == "localhost:" + p || host == "[::1]:" + p ||
                (port_ == 80 && (host == "127.0.0.1" || host == "localhost" || host == "[::1]"));
  if (!hostOK) return false;
  bool extension = false;
  if (req.has_header("Origin")) {
    std::string origin = toLower(req.get_header_value("Origin"));
    bool own = origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p || origin == "http://[::1]:" + p;
    if (!own) {
      // Chrome and Edge: the one ID the extension's fixed key gives it.
      // Firefox: an origin the user allowed; one not allowed yet may only ask.
      extension = origin == kOwnChromeExtensionOrigin || (pairing_ && pairing_->approved(origin)) ||
                  (req.path == "/api/pair" && isFirefoxExtensionOrigin(origin));
      if (!extension) return false;
    }
  }
  // A browser leaves the Origin out of a GET, and then the check below cannot
  // tell who asks: a tab that any extension may open without a permission is
  // a navigation "none", and Firefox sends a GET of any extension that may
  // reach 127.0.0.1 as "same-origin", like one of the page. The page and the
  // extension send every command as POST, which always names its origin; so a
  // browser's request to a route (it names its Sec-Fetch-Site) must carry one.
  // Anything may still open the page itself.
  if (req.path != "/" && req.has_header("Sec-Fetch-Site") && !req.has_header("Origin")) return false;
  // Browsers name the kind of request even where they send no Origin (a
  // cross-site link or image is a GET without one).
  if (req.has_header("Sec-Fetch-Site") && !extension) {
    std::string site = toLower(req.get_header_value("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

bool ApiServer::listen(std::string& err) {
  if (svr_.bind_to_port("127.0.0.1", port_)) return true;
  // The server does not keep the reason; binding once more by hand tells it.
  err = "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: " + platform::loopbackBindError(port_);
  return false;
}

void ApiServer::serveInBackground() {
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
}

void ApiServer::stop() {
  if (svr_.is_running()) svr_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace bdx
