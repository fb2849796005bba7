// Pairing of Firefox extensions: the extension asks (/api/pair), and the page
// lists the requests and the allowed extensions and lets the user allow,
// refuse or revoke them. Chrome and Edge need none of this: their extension
// has a fixed origin that the request checks know.
#include "api/api.h"
#include "api/handlers.h"
#include "base/strutil.h"

namespace bdx {

namespace {

struct originReq {
  std::string origin;
  void read(FieldReader& r) { r.str("origin", origin); }
};

bool fromExtension(const httplib::Request& req) {
  std::string origin = toLower(req.get_header_value("Origin"));
  return startsWith(origin, "chrome-extension://") || startsWith(origin, "moz-extension://");
}

// The user decides on the page (or with a script of their own), never an
// extension: an allowed one could otherwise let in others.
bool decisionAllowed(const httplib::Request& req, httplib::Response& res) {
  if (!fromExtension(req)) return true;
  httpError(res, 403, "forbidden");
  return false;
}

ojson originList(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const auto& o : v) a.push_back(o);
  return a;
}

}  // namespace

void handlePair(Manager& m, const httplib::Request& req, httplib::Response& res) {
  std::string origin = toLower(req.get_header_value("Origin"));
  if (origin == kOwnChromeExtensionOrigin) return writeJSON(res, ojson{{"state", "approved"}});
  if (!isFirefoxExtensionOrigin(origin)) return httpError(res, 400, "只有 Firefox 扩展需要请求配对");
  switch (m.pairing().ask(origin)) {
    case ExtensionPairing::Answer::Approved: return writeJSON(res, ojson{{"state", "approved"}});
    case ExtensionPairing::Answer::Refused: return writeJSON(res, ojson{{"state", "refused"}});
    case ExtensionPairing::Answer::Pending: return writeJSON(res, ojson{{"state", "pending"}});
    case ExtensionPairing::Answer::TooMany: return httpError(res, 400, "等待允许的扩展过多，请先在 Brindlex 中处理");
  }
}

void handlePairings(Manager& m, const httplib::Request& req, httplib::Response& res) {
  if (!decisionAllowed(req, res)) return;
  writeJSON(res, ojson{{"approved", originList(m.pairing().approvedList())},
                       {"pending", originList(m.pairing().pendingList())}});
}

// approve, refuse and revoke share their form: {"origin": "moz-extension://…"}.
// Each choice is stored at once: an allowed or revoked origin must not depend on
// the next save.
static void decide(Manager& m, const httplib::Request& req, httplib::Response& res,
                   bool (ExtensionPairing::*op)(const std::string&)) {
  if (!decisionAllowed(req, res)) return;
  originReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  if (!(m.pairing().*op)(in.origin)) return httpError(res, 400, "不是 Firefox 扩展的来源：" + in.origin);
  m.save();
  writeJSON(res, ojson{{"ok", true}});
}

void handlePairApprove(Manager& m, const httplib::Request& req, httplib::Response& res) {
  decide(m, req, res, &ExtensionPairing::approve);
}
void handlePairRefuse(Manager& m, const httplib::Request& req, httplib::Response& res) {
  // Refusing an allowed origin takes it off the stored list too.
  decide(m, req, res, &ExtensionPairing::refuse);
}
void handlePairRevoke(Manager& m, const httplib::Request& req, httplib::Response& res) {
  decide(m, req, res, &ExtensionPairing::revoke);
}

}  // namespace bdx
