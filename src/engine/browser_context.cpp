/*
 * Cleans a browser-supplied download context before it is used: every field is trimmed, header
 * values with control characters or past their size limits are refused, and referrers and the
 * source link must parse as web addresses with a host. The source's cookie and referrer are
 * dropped when there is no source link. The cleaned copy comes back, or the message of the first
 * check that failed.
 */
#include "engine/browser_context.h"

#include "base/strutil.h"
#include "base/url.h"

namespace bdx {

namespace {

// Browsers keep a Cookie header well under this; a larger one is not theirs.
constexpr size_t kMaxCookieBytes = 64 * 1024;
constexpr size_t kMaxUserAgentBytes = 2048;
constexpr size_t kMaxNameBytes = 4096;

// Only bytes below 0x20 and 0x7f count, so UTF-8 bytes of 0x80 and above pass.
bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool webAddress(const std::string& s, bool ftpToo) {
  auto u = parseURL(s);
  if (hasControl(s) || s.size() > kMaxLinkBytes || !u || u->host.empty()) return false;
  return u->scheme == "http" || u->scheme == "https" || (ftpToo && (u->scheme == "ftp" || u->scheme == "ftps"));
}

}  // namespace

Result<BrowserContext> checkBrowserContext(BrowserContext c) {
  c.cookie = trim(c.cookie);
  c.referer = trim(c.referer);
  c.userAgent = trim(c.userAgent);
  c.filename = trim(c.filename);
  c.sourceURL = trim(c.sourceURL);
  c.sourceCookie = trim(c.sourceCookie);
  c.sourceReferer = trim(c.sourceReferer);
  // The checks run in order, and the first failure is returned.
  for (const std::string* cookie : {&c.cookie, &c.sourceCookie})
    if (hasControl(*cookie) || cookie->size() > kMaxCookieBytes) return {{}, "浏览器信息无效：Cookie 不可用"};
  if (hasControl(c.userAgent) || c.userAgent.size() > kMaxUserAgentBytes)
    return {{}, "浏览器信息无效：User-Agent 不可用"};
  for (const std::string* referer : {&c.referer, &c.sourceReferer})
    if (!referer->empty() && !webAddress(*referer, false)) return {{}, "浏览器信息无效：来源页面不是 http/https 地址"};
  if (!c.sourceURL.empty() && !webAddress(c.sourceURL, true)) return {{}, "浏览器信息无效：原始链接不是 http/https 地址"};
  // Without the link they belong to, the source's cookies and referrer mean nothing.
  if (c.sourceURL.empty()) {
    c.sourceCookie.clear();
    c.sourceReferer.clear();
  }
  // Only the length of the file name is checked here.
  if (c.filename.size() > kMaxNameBytes) return {{}, "浏览器信息无效：文件名过长"};
  return {std::move(c), std::nullopt};
}

}  // namespace bdx
