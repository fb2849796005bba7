#include "support/api_client.h"

#include "support/process.h"

#include <httplib.h>

#include <csignal>

namespace bdxtest {

// Parsing with exceptions off yields a discarded value for malformed or empty bodies, so callers
// see a non-object instead of a throw.
nlohmann::json Reply::json() const { return nlohmann::json::parse(body, nullptr, false); }

static Reply toReply(const httplib::Result& r) {
  Reply out;
  // When the connection fails or times out, status stays 0 and every field stays empty, which
  // callers can tell apart from any HTTP answer.
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.contentType = r->get_header_value("Content-Type");
  out.nosniff = r->get_header_value("X-Content-Type-Options");
  return out;
}

static httplib::Headers toHeaders(const std::map<std::string, std::string>& h) {
  httplib::Headers out;
  for (const auto& [k, v] : h) out.emplace(k, v);
  return out;
}

Reply Api::post(const std::string& path, const std::string& body,
                const std::map<std::string, std::string>& headers) const {
  // A server may answer and close before the whole body is sent; that must
  // fail the request, not end the test process.
  static const bool noSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)noSigpipe;
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  return toReply(cli.Post(path, toHeaders(headers), body, "application/json"));
}

Reply Api::get(const std::string& path, const std::map<std::string, std::string>& headers) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  return toReply(cli.Get(path, toHeaders(headers)));
}

nlohmann::json Api::task(const std::string& id) const {
  // A non-object reply, for example a failed parse while the process restarts, gives null instead
  // of being indexed.
  auto s = status();
  if (!s.is_object()) return nullptr;
  for (const auto& t : s["tasks"])
    if (t["id"] == id) return t;
  return nullptr;
}

bool Api::waitTaskStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit,
                         nlohmann::json* last) const {
  nlohmann::json seen;
  const bool ok = waitUntil(
      [&] {
        seen = task(id);
        // The null check stops an unlisted or vanished task from matching. seen is refreshed on
        // each poll, so last holds the final view even on timeout.
        return !seen.is_null() && seen["status"] == status;
      },
      limit);
  if (last) *last = seen;
  return ok;
}

}  // namespace bdxtest
