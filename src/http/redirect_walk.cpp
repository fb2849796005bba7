/*
 * Follows redirects one request at a time, so each hop carries only the Referer that refererFor
 * allows for its own address, and the bodies of redirect answers never reach the caller's sink.
 */
#include "http/redirect_walk.h"

#include "http/referer_rule.h"

namespace bdx {

namespace {

constexpr int kMaxRedirects = 10;

bool redirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResult getHopByHop(const HttpClient& client, const HttpGet& req, std::stop_token stop, const BodySink& sink,
                       HttpConnection* conn) {
  const std::string given = req.refererLink.empty() ? req.url : req.refererLink;
  HttpGet hop = req;
  hop.followRedirects = false;
  for (int redirects = 0;; ++redirects) {
    // Each hop's Referer is judged against the link the referrer came with, not against the
    // previous hop.
    hop.referer = refererFor(req.referer, given, hop.url);
    HttpResult r = client.get(
        hop, stop,
        [&](const HttpResponse& resp, const char* data, size_t n) {
          // A redirect's own body (a short page) is no part of the file.
          return redirectStatus(resp.status) || sink(resp, data, n);
        },
        conn);
    // The walk ends at the first answer that failed, is not a redirect, or names no target, and
    // returns that answer unchanged.
    if (!r.ok() || !redirectStatus(r.response.status) || r.response.redirectURL.empty()) return r;
    // After ten redirects have been followed, the eleventh redirect answer comes back carrying an
    // error instead of being followed.
    if (redirects == kMaxRedirects) {
      r.error = "重定向次数过多（超过 " + std::to_string(kMaxRedirects) + " 次）";
      return r;
    }
    hop.url = r.response.redirectURL;
  }
}

}  // namespace bdx
