#include "http/http_client.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "http/ftp_request.h"
#include "http/net_errors.h"
#include "http/redirect_walk.h"
#include "http/self_request_guard.h"
#include "http/session_cookies.h"
#include "base/strutil.h"
#include "base/url.h"

namespace bdx {

namespace {

std::once_flag curlInitOnce;

void curlGlobalInit() {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

// Whether NO_PROXY (curl's reading: "*", or host names matching themselves
// and their subdomains) exempts a host from the proxy.
bool exemptFromProxy(const std::string& host, const std::string& noProxy) {
  const std::string h = toLower(host);
  for (const auto& piece : split(noProxy, ',')) {
    std::string e = toLower(trim(piece));
    if (e == "*") return true;
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (h == e || (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
                   h[h.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

bool isLoopbackHost(const std::string& host) {
  std::string h = toLower(host);
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  return startsWith(h, "127.");
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
#ifndef _WIN32
  // The system's trusted certificates, read once for every connection made
  // with this client: read for each TLS handshake, the bundle costs more CPU
  // than the transfer (FTPS makes two handshakes per request).
  std::once_flag trustOnce;
  X509_STORE* trust = nullptr;
  X509_STORE* trustStore() {
    std::call_once(trustOnce, [this] {
      const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
      X509_STORE* st = X509_STORE_new();
      if (!st) return;
      const bool loaded = (v->cainfo && X509_STORE_load_file(st, v->cainfo) == 1) |
                          (v->capath && X509_STORE_load_path(st, v->capath) == 1);
      if (!loaded && !X509_STORE_set_default_paths(st)) {
        X509_STORE_free(st);
        return;
      }
      trust = st;
    });
    return trust;
  }
  static CURLcode useTrust(CURL*, void* sslctx, void* self) {
    if (X509_STORE* st = static_cast<Share*>(self)->trustStore()) SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), st);
    return CURLE_OK;
  }
#endif
  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    curl_share_cleanup(sh);
#ifndef _WIN32
    if (trust) X509_STORE_free(trust);
#endif
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient(ProxyConfig proxy) : proxy_(std::move(proxy)) {
  curlGlobalInit();
  share_ = std::make_shared<Share>();
}

HttpClient::~HttpClient() = default;

namespace {

struct Transfer {
  const HttpGet* req = nullptr;
  CURL* easy = nullptr;
  bool ftp = false;  // no HTTP status: see ftp_request.h for what it reads as
  bool ftpProbe = false;
  bool ftpRest = false;  // the server accepted "REST 0"
  int64_t ftpSize = -1;  // what the server answered to SIZE
  const BodySink* sink = nullptr;
  HttpResponse resp;
  bool sawBody = false;
  bool stoppedBySink = false;
  bool cancelled = false;
  bool stalled = false;
  std::stop_token stop;
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastNow = 0;
};

// What an FTP probe learns: libcurl reports the SIZE answer and a successful
// REST check as header-like lines (to the header and the body callbacks both).
void noteFtpProbeLine(Transfer* tr, const std::string& line) {
  if (!tr->ftpProbe) return;
  const std::string l = toLower(trim(line));
  if (l == "accept-ranges: bytes") tr->ftpRest = true;
  if (startsWith(l, "content-length:"))
    if (auto n = parseInt64(trim(l.substr(15))); n && *n >= 0) tr->ftpSize = *n;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* tr = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  tr->lastActivity = std::chrono::steady_clock::now();
  if (tr->ftp) {
    noteFtpProbeLine(tr, line);
    return len;
  }
  if (startsWith(line, "HTTP/")) {
    // A new response (after a redirect or an interim answer): start over.
    tr->resp.headers.clear();
    size_t sp = line.find(' ');
    std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp + 1));
    size_t sp2 = rest.find(' ');
    std::string code = sp2 == std::string::npos ? rest : rest.substr(0, sp2);
    std::string reason = sp2 == std::string::npos ? "" : trim(rest.substr(sp2 + 1));
    auto c = parseInt64(code);
    tr->resp.status = c ? static_cast<long>(*c) : 0;
    if (reason.empty()) reason = statusText(tr->resp.status);
    tr->resp.statusLine = reason.empty() ? code : code + " " + reason;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    tr->resp.headers[toLower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return len;
}

void finishResponse(Transfer* tr) {
  if (tr->ftp) {
    curl_off_t len = -1;
    curl_easy_getinfo(tr->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (tr->ftpProbe) len = tr->ftpSize;
    tr->resp.contentLength = len >= 0 ? static_cast<int64_t>(len) : -1;
    const bool ranged = tr->ftpProbe ? tr->ftpRest && len >= 0 : !tr->req->range.empty();
    tr->resp.status = ranged ? 206 : 200;
    tr->resp.statusLine = ranged ? "206 Partial Content" : "200 OK";
    if (tr->ftpProbe && ranged) {
      tr->resp.headers["content-range"] = "bytes 0-0/" + std::to_string(static_cast<long long>(len));
      tr->resp.contentLength = 1;
    }
    return;
  }
  if (auto cl = parseInt64(tr->resp.header("content-length")); cl && *cl >= 0)
    tr->resp.contentLength = *cl;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* tr = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (tr->ftpProbe) {
    // No file data: only the lines described at noteFtpProbeLine.
    for (const auto& line : split(std::string(data, len), '\n')) noteFtpProbeLine(tr, line);
    return len;
  }
  if (!tr->sawBody) {
    tr->sawBody = true;
    finishResponse(tr);
  }
  if (tr->stop.stop_requested()) {
    tr->cancelled = true;
    return 0;
  }
  bool more = (*tr->sink)(tr->resp, data, len);
  tr->lastActivity = std::chrono::steady_clock::now();
  if (tr->stop.stop_requested()) {
    tr->cancelled = true;
    return 0;
  }
  if (!more) {
    tr->stoppedBySink = true;
    return 0;
  }
  return len;
}

int onProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* tr = static_cast<Transfer*>(userp);
  if (tr->stop.stop_requested()) {
    tr->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow != tr->lastNow) {
    tr->lastNow = dlnow;
    tr->lastActivity = now;
  } else if (now - tr->lastActivity > tr->req->stallTimeout) {
    tr->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpConnection::~HttpConnection() { reset(); }

void HttpConnection::reset() {
  // The connection closes before the caches it was opened with may go.
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  multi_ = nullptr;
  madeWith_.reset();
}

HttpResult HttpClient::get(const HttpGet& req, std::stop_token stop, const BodySink& sink,
                           HttpConnection* conn) const {
  if (req.followRedirects && !req.referer.empty()) return getHopByHop(*this, req, stop, sink, conn);
  HttpResult result;
  Transfer tr;
  tr.req = &req;
  tr.sink = &sink;
  tr.stop = stop;
  tr.lastActivity = std::chrono::steady_clock::now();

  CURL* e = curl_easy_init();
  if (!e) {
    result.error = "无法创建 HTTP 请求";
    return result;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = escapeForRequest(req.url);
  tr.easy = e;
  auto parsed = parseURL(req.url);
  tr.ftp = parsed && isFtpScheme(parsed->scheme);
  if (tr.ftp) url = ftpRequestURL(url, parsed->scheme);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 64L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifndef _WIN32
  // The shared store takes the place of the bundle libcurl would read again.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Share::useTrust);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, share_.get());
#endif
  // Large reads: fewer receive and poll calls per byte, and pieces big
  // enough for the segment writer to write without copying them first.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  if (!req.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, req.referer.c_str());
  if (!req.cookie.empty()) {
    // The cookie engine, not a Cookie header: it matches every request, also
    // after each redirect, against the one host the cookies belong to.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    for (const auto& line : cookieEngineLines(req.cookie, req.cookieHost, req.cookieSecure))
      curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
  }
  if (!req.range.empty() && !tr.ftp) curl_easy_setopt(e, CURLOPT_RANGE, req.range.c_str());
  // The saved bytes are the resource's own: a server is asked not to encode
  // them, and what one encodes anyway (a .tar.gz sent as "gzip") is kept as it
  // came, so sizes and ranges always count the same bytes.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  struct curl_slist* headers = nullptr;
  if (!tr.ftp) {
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    if (!req.ifRange.empty() && !req.range.empty())
      headers = curl_slist_append(headers, ("If-Range: " + req.ifRange).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  }

  // The proxy is always set explicitly, so environment variables never apply
  // unless the user chose the system's proxy.
  std::string proxyURL;
  std::string noProxy;
  switch (proxy_.mode) {
    case ProxyConfig::Mode::Direct: break;
    case ProxyConfig::Mode::Fixed: proxyURL = proxy_.fixedURL; break;
    case ProxyConfig::Mode::Environment: {
      const auto& u = parsed;
      if (u && !isLoopbackHost(u->hostname())) {
        std::string scheme = u->scheme;
        if (scheme == "https") proxyURL = envAny("HTTPS_PROXY", "https_proxy");
        else if (scheme == "http") proxyURL = envAny("HTTP_PROXY", "http_proxy");
        else if (isFtpScheme(scheme)) proxyURL = envAny("FTP_PROXY", "ftp_proxy");
        noProxy = envAny("NO_PROXY", "no_proxy");
      }
      break;
    }
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxyURL.c_str());
  const bool proxyLogin = proxy_.mode == ProxyConfig::Mode::Fixed && !proxy_.user.empty();
  if (proxyLogin) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy_.user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy_.password.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  }
  if (tr.ftp) tr.ftpProbe = setFtpOptions(e, req, parsed->scheme, !proxyURL.empty() && !startsWith(proxyURL, "socks"));
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  SelfRequestGuard guard([&](const std::string& host) { return !proxyURL.empty() && !exemptFromProxy(host, noProxy); },
                         req.redirectedFromLocal);
  guard.install(e);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &tr);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &tr);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  // A multi handle keeps the connections of its finished transfers: the
  // caller's own one carries its connection on to its next request. One made
  // under other settings (another client) is let go first.
  if (conn && conn->multi_ && conn->madeWith_ != share_) conn->reset();
  if (conn && !conn->multi_) {
    conn->multi_ = curl_multi_init();
    conn->madeWith_ = share_;
  }
  CURLM* m = conn ? static_cast<CURLM*>(conn->multi_) : curl_multi_init();
  curl_multi_add_handle(m, e);
  CURLcode code = CURLE_OK;
  {
    // Cancelling wakes the poll at once instead of at the next progress tick.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    bool done = false;
    while (!done) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        code = CURLE_RECV_ERROR;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (stop.stop_requested()) {
        tr.cancelled = true;
        break;
      }
      // libcurl's FTP steps may wait on a reply that is already read into the
      // TLS layer's buffer, which no socket event announces (seen with FTPS:
      // a second lost before REST and again before RETR): FTP looks again soon.
      curl_multi_poll(m, nullptr, 0, tr.ftp ? 20 : 1000, nullptr);
    }
  }
  if (!tr.sawBody && (!tr.ftp || code == CURLE_OK)) finishResponse(&tr);
  long osErrno = 0, connectCode = 0, proxyError = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_easy_getinfo(e, CURLINFO_PROXY_ERROR, &proxyError);
  const char* where = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where) tr.resp.url = where;
  where = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where) tr.resp.redirectURL = where;
  curl_multi_remove_handle(m, e);
  if (!conn) curl_multi_cleanup(m);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);

  result.response = std::move(tr.resp);
  result.startedLocal = guard.startedLocal();
  if (tr.cancelled || stop.stop_requested()) {
    result.cancelled = true;
    return result;
  }
  if (tr.stoppedBySink) return result;
  if (tr.stalled) {
    result.error = strf("连接超时：%lld 秒没有收到数据", static_cast<long long>(req.stallTimeout.count()));
    return result;
  }
  if (code != CURLE_OK) {
    result.truncated = code == CURLE_PARTIAL_FILE;
    const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    const bool viaProxy = !proxyURL.empty() && !(parsed && exemptFromProxy(parsed->hostname(), noProxy));
    NetFailure kind = classifyCurlResult(code, osErrno, viaProxy, connectCode);
    // A proxy that wants a login, asked through CONNECT or by SOCKS5, says so
    // as plainly as one that answers a plain request with 407.
    const bool wantsLogin = viaProxy && (connectCode == 407 || proxyError == CURLPX_USER_REJECTED ||
                                         proxyError == CURLPX_NO_AUTH);
    if (wantsLogin) kind = proxyLogin ? NetFailure::ProxyLoginRefused : NetFailure::ProxyLogin;
    result.error = netFailureText(kind, detail, viaProxy ? proxyDisplayName(proxyURL) : "");
    if (const std::string plain = tr.ftp ? ftpFailureText(code) : ""; !plain.empty())
      result.error = plain + "（" + detail + "）";
    if (!guard.refusal().empty()) result.error = guard.refusal();
  }
  return result;
}

std::string statusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string escapeForRequest(const std::string& url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    bool bad = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
               c == '`' || c == '{' || c == '|' || c == '}';
    if (bad) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace bdx
