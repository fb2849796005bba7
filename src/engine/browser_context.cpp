#include "engine/browser_context.h"

#include "base/strutil.h"
#include "base/url.h"

namespace bdx {

namespace {

// Browsers keep a Cookie header well under this; a larger one is not theirs.
constexpr size_t kMaxCookieBytes = 64 * 1024;
constexpr size_t kMaxUserAgentBytes = 2048;
constexpr size_t kMaxNameBytes = 4096;

bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<BrowserContext> checkBrowserContext(BrowserContext c) {
  c.cookie = trim(c.cookie);
  c.referer = trim(c.referer);
  c.userAgent = trim(c.userAgent);
  c.filename = trim(c.filename);
  if (hasControl(c.cookie) || c.cookie.size() > kMaxCookieBytes) return {{}, "浏览器信息无效：Cookie 不可用"};
  if (hasControl(c.userAgent) || c.userAgent.size() > kMaxUserAgentBytes)
    return {{}, "浏览器信息无效：User-Agent 不可用"};
  if (!c.referer.empty()) {
    auto u = parseURL(c.referer);
    if (hasControl(c.referer) || c.referer.size() > kMaxLinkBytes || !u ||
        (u->scheme != "http" && u->scheme != "https") || u->host.empty())
      return {{}, "浏览器信息无效：来源页面不是 http/https 地址"};
  }
  if (c.filename.size() > kMaxNameBytes) return {{}, "浏览器信息无效：文件名过长"};
  return {std::move(c), std::nullopt};
}

}  // namespace bdx
