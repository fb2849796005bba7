// The control API frame: the route table, JSON in and out, the plain-text
// error form, and the request checks in front of every route.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/guarded_server.h"
#include "engine/extension_pairing.h"
#include "base/json_fields.h"
#include "base/json_limits.h"
#include "engine/manager.h"

namespace bdx {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Request bodies are held in memory whole, so each route names the largest it
// takes; a longer one is refused before it is read.
inline constexpr size_t kSmallBody = 64u << 10;

struct Route {
  std::string path;
  Handler handler;
  size_t maxBody = kSmallBody;
};

// Sets Content-Type JSON, status 200, and writes the value and a line feed.
void writeJSON(httplib::Response& res, const ojson& value);
// Status and a plain-text message followed by a line feed.
void httpError(httplib::Response& res, int status, const std::string& message);

// Decodes the first JSON value of the body into a request record whose
// `read(FieldReader&)` names its keys. Fails on an empty body, malformed JSON,
// a value that is not an object, and a value of the wrong type for a field.
template <class T>
bool readJSON(const httplib::Request& req, T& out) {
  if (!jsonShapeAcceptable(req.body)) return false;
  json j;
  try {
    std::istringstream in(req.body);
    in >> j;
  } catch (...) {
    return false;
  }
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  FieldReader r(j);
  out.read(r);
  return r.ok();
}

// Request records shared by several routes.
struct idReq {
  std::string id;
  void read(FieldReader& r) { r.str("id", id); }
};

// One task by `id`, or a selection of tasks by `ids`, acted on together with
// one save (the page sends `ids` for its multi-row selection).
struct tasksReq {
  std::string id;
  std::vector<std::string> ids;
  void read(FieldReader& r) {
    r.str("id", id);
    r.strList("ids", ids);
  }
  bool many() const { return !ids.empty(); }
};

// Looks the task up; answers 404 "no such task" itself when there is none.
TaskPtr taskOr404(Manager& m, const std::string& id, httplib::Response& res);

// Every route in registration order; the page route "/" is first.
std::vector<Route> buildRoutes(Manager& m);

// The origin of Brindlex's Chrome and Edge extension. Its manifest carries a
// fixed public key, and the browser derives the extension's ID from that key,
// so the ID is the same on every machine.
inline constexpr const char* kOwnChromeExtensionOrigin = "chrome-extension://knhmmdkicddphandcebhigefnodfpiok";

class ApiServer {
 public:
  // Requests from Firefox extensions are served only for origins `pairing`
  // allows (none without it).
  // The time of each request from Brindlex's extension is noted there too.
  ApiServer(int port, std::vector<Route> routes, ExtensionPairing* pairing = nullptr);
  ~ApiServer();
  // Binds 127.0.0.1:port; on failure sets err to the system's reason.
  bool listen(std::string& err);
  // Serves on a thread of its own.
  void serveInBackground();
  void stop();

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool requestAllowed(const httplib::Request& req) const;
  void noteExtension(const httplib::Request& req);
  bool bodyAcceptable(const httplib::Request& req, httplib::Response& res) const;

  int port_;
  std::vector<Route> routes_;
  ExtensionPairing* pairing_;
  std::unordered_map<std::string, const Route*> byPath_;
  GuardedServer svr_;
  std::thread thread_;
  std::atomic<bool> served_{false};  // the serving loop has returned
};

}  // namespace bdx
