#include <chrono>
#include <thread>

#include "api/api.h"

#include <algorithm>

#include "api/memory_return.h"
#include "base/strutil.h"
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

namespace {

// The server library keeps a connection open after any answer it wrote
// whole. An answer whose content provider reports failure after writing the
// body ends the connection instead, with the answer complete on the wire.
void closeAfterAnswer(httplib::Response& res) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  const std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  res.set_header("Connection", "close");
  res.set_content_provider(body->size(), type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
    sink.write(body->data() + offset, length);
    return false;
  });
}

bool bodyFollows(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

}  // namespace

TaskPtr taskOr404(Manager& m, const std::string& id, httplib::Response& res) {
  auto t = m.getTask(id);
  if (!t) httpError(res, 404, "no such task");
  return t;
}

ApiServer::ApiServer(int port, std::vector<Route> routes, ExtensionPairing* pairing)
    : port_(port), routes_(std::move(routes)), pairing_(pairing) {
  for (const auto& r : routes_) byPath_.emplace(r.path, &r);
  memory::keepLargeBlocksReturnable();
  // Requests from the page, a second start of the program and the browser
  // extension; long operations (hashing, scans) hold only their own request.
  // svr_ serves only this user's programs and bounds the time of each
  // request's head and body and of idle connections (guarded_server.h).
  svr_.set_keep_alive_max_count(1000);
  // The ceiling over every route's own cap (bodyAcceptable), which is checked
  // against Content-Length before the body is read.
  size_t ceiling = kSmallBody;
  for (const auto& r : routes_) ceiling = std::max(ceiling, r.maxBody);
  svr_.set_payload_max_length(ceiling);
  // One listener per port. The server library would set SO_REUSEPORT, which
  // lets a second program (or a second copy of this one) bind the same port
  // and silently take half of the connections; the port must stay ours alone.
  svr_.set_socket_options([](socket_t sock) { platform::setListenerExclusive(static_cast<uintptr_t>(sock)); });
  svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!requestAllowed(req)) {
      httpError(res, 403, "forbidden");
    } else {
      noteExtension(req);
      if (bodyAcceptable(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    }
    // Answered before the body was read: what is left of it on the connection
    // must never be taken for the next request.
    if (bodyFollows(req)) closeAfterAnswer(res);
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
  it->second->handler(req, res);
  // The request's own allocations are freed by now; give the pages back.
  if (req.body.size() > kSmallBody) memory::releaseFreePages();
}

// Every request body needs a length, and the route's cap bounds it. Bodies
// come from the page, the extension and scripts, none of which streams one.
bool ApiServer::bodyAcceptable(const httplib::Request& req, httplib::Response& res) const {
  if (req.has_header("Transfer-Encoding")) {
    httpError(res, 411, "request body needs a Content-Length");
    return false;
  }
  if (!req.has_header("Content-Length")) return true;
  auto it = byPath_.find(req.path);
  const size_t cap = it == byPath_.end() ? kSmallBody : it->second->maxBody;
  const std::string given = req.get_header_value("Content-Length");
  uint64_t length = 0;
  bool number = !given.empty() && given.size() <= 19 && given.find_first_not_of("0123456789") == std::string::npos;
  if (number) length = std::stoull(given);
  if (!number || req.get_header_value_count("Content-Length") != 1) {
    httpError(res, 400, "bad Content-Length");
    return false;
  }
  if (length > cap) {
    httpError(res, 413, "request body too large (at most " + std::to_string(cap) + " bytes here)");
    return false;
  }
  return true;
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

// The settings page says whether (and when) Brindlex's extension was last
// heard from: any request it was allowed to make counts.
void ApiServer::noteExtension(const httplib::Request& req) {
  if (!pairing_ || !req.has_header("Origin")) return;
  const std::string origin = toLower(req.get_header_value("Origin"));
  if (origin == kOwnChromeExtensionOrigin) pairing_->noteContact(false, unixNow());
  else if (isFirefoxExtensionOrigin(origin) && pairing_->approved(origin)) pairing_->noteContact(true, unixNow());
}

bool ApiServer::listen(std::string& err) {
  if (svr_.bindWithBacklog("127.0.0.1", port_)) return true;
  // The server does not keep the reason; binding once more by hand tells it.
  err = "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: " + platform::loopbackBindError(port_);
  return false;
}

void ApiServer::serveInBackground() {
  thread_ = std::thread([this] {
    svr_.listen_after_bind();
    served_.store(true);
  });
}

// A stop that comes before the serving thread has started its loop would find
// nothing running and leave the loop to start afterwards for ever: it asks
// again until the loop has ended.
void ApiServer::stop() {
  if (!thread_.joinable()) return;
  while (!served_.load()) {
    if (svr_.is_running()) svr_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

}  // namespace bdx
