#include "http/source_link.h"

#include "base/strutil.h"
#include "base/url.h"
#include "engine/browser_context.h"
#include "engine/filename.h"
#include "http/http_client.h"
#include "http/net_errors.h"

namespace bdx {

namespace {

// The site gave a link to something else than the file the task holds part of.
constexpr const char* kSourceChanged = "网站给出的新链接指向另一个文件，请在浏览器中重新下载";
constexpr const char* kCancelled = "操作已取消";

std::string mediaTypeOf(const HttpResponse& resp) {
  const std::string v = resp.header("content-type");
  return toLower(trim(v.substr(0, v.find(';'))));
}

bool isPage(const std::string& type) { return type == "text/html" || type == "application/xhtml+xml"; }

std::string hostOf(const std::string& link) {
  auto u = parseURL(link);
  return u ? toLower(u->hostname()) : "";
}

std::string linkOf(const TaskPtr& t) {
  std::lock_guard lk(t->mu);
  return t->data.URL;
}

std::string idOf(const TaskPtr& t) {
  std::lock_guard lk(t->mu);
  return t->data.ID;
}

}  // namespace

namespace {
constexpr std::string_view kRefusalMark = "\x01link refused: ";
}

std::string linkRefusal(const std::string& refusedURL) { return std::string(kRefusalMark) + refusedURL; }

std::optional<std::string> refusedLinkOf(const Error& e) {
  if (!e || !startsWith(*e, kRefusalMark)) return std::nullopt;
  return e->substr(kRefusalMark.size());
}

bool linkRefused(const taskData& d, const HttpResponse& resp, bool expectFile) {
  if (d.SourceURL.empty()) return false;
  if (resp.status == 401 || resp.status == 403 || resp.status == 410) return true;
  return expectFile && (resp.status == 200 || resp.status == 206) && isPage(mediaTypeOf(resp));
}

bool needsTheBrowser(const std::string& message) {
  return message == kSessionExpired || message == kLinkExpired || message == kSourceChanged;
}

Error SourceLinks::renew(std::stop_token stop, const TaskPtr& t, const std::string& failedURL,
                         const HttpClient& client, const RequestFor& requestFor, const std::function<void()>& save) {
  // Another connection renewed it already.
  if (linkOf(t) != failedURL) return std::nullopt;
  const std::string id = idOf(t);
  std::unique_lock lk(mu_);
  State& s = byTask_[id];
  const bool waited = s.asking;
  cv_.wait(lk, stop, [&] { return !s.asking; });
  if (stop.stop_requested()) return kCancelled;
  // The answer the source just gave for this very link stands for every
  // connection that failed with it.
  if (waited && s.askedFor == failedURL) return s.outcome;
  if (s.renewedURL == failedURL && std::chrono::steady_clock::now() - s.renewedAt < kFreshFor)
    return kLinkExpired;
  s.asking = true;
  s.askedFor = failedURL;
  lk.unlock();
  Error e = ask(stop, t, failedURL, client, requestFor, save);
  const std::string now = linkOf(t);
  lk.lock();
  s.asking = false;
  s.outcome = e;
  if (!e && now != failedURL) {
    s.renewedURL = now;
    s.renewedAt = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
  return e;
}

Error SourceLinks::ask(std::stop_token stop, const TaskPtr& t, const std::string& failedURL, const HttpClient& client,
                       const RequestFor& requestFor, const std::function<void()>& save) {
  const taskData d = t->snapshot();
  if (d.SourceURL.empty()) return kLinkExpired;
  // The request the browser made first: its link, with the site's cookies and
  // the referrer the browser sent there.
  taskData source = d;
  source.URL = d.SourceURL;
  source.Cookie = d.SourceCookie;
  source.Referer = d.SourceReferer;
  HttpGet req = requestFor(source);
  req.range = "0-0";
  int64_t seen = 0;
  HttpResult r = client.get(req, stop, [&](const HttpResponse&, const char*, size_t n) {
    seen += static_cast<int64_t>(n);
    return seen < 4096;
  });
  if (r.cancelled) return kCancelled;
  if (!r.error.empty()) return r.error;  // the network's trouble: retried like any other
  const HttpResponse& resp = r.response;
  // The site itself turns the session away (its own host answers, not the
  // download server it sends the request on to): only the browser can log in
  // again. A refusal from where the site's redirect leads is a link that
  // does not work.
  const bool fromSite = resp.url.empty() || hostOf(resp.url) == hostOf(d.SourceURL);
  const bool refused = resp.status == 401 || resp.status == 403 || resp.status == 410 ||
                       ((resp.status == 200 || resp.status == 206) && !isPage(d.ProbeType) && isPage(mediaTypeOf(resp)));
  if (refused && fromSite && resp.status != 410) return kSessionExpired;
  if (refused || resp.status == 404) return kLinkExpired;
  if (resp.status != 200 && resp.status != 206) return httpStatusText(resp.status, resp.statusLine);
  const std::string fresh = resp.url.empty() ? d.SourceURL : resp.url;
  if (fresh == failedURL) return kLinkExpired;
  const int64_t size = resp.status == 206 ? contentRangeTotal(resp.header("content-range")) : resp.contentLength;
  if (d.Total > 0 && size > 0 && size != d.Total) return kSourceChanged;
  {
    std::lock_guard lk(t->mu);
    if (t->data.URL != failedURL) return std::nullopt;
    const std::string before = hostOf(t->data.URL), after = hostOf(fresh);
    // Cookies belong to one host: the old link's stay with it, and a link
    // on the site's own host gets the site's.
    if (after == hostOf(d.SourceURL)) {
      t->data.Cookie = d.SourceCookie;
      t->data.Referer = d.SourceReferer;
    } else if (after != before) {
      t->data.Cookie.clear();
    }
    t->data.URL = fresh;
  }
  save();
  return std::nullopt;
}

}  // namespace bdx
