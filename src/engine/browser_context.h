// What the browser knew about a download it handed over: the cookies it would
// send to the link, the referrer it sent (as its referrer policy gave it), its
// user agent and the file name it chose; and, for a download the browser
// reached through redirects, the link it started from with that link's own
// cookies and referrer, so an expired final link can be asked for anew. It
// travels with each link of one add and is kept in the task record, so every
// request of the task (probe, segments, retries, checks, and runs after a
// restart) carries it.
#pragma once

#include <string>

#include "base/result.h"

namespace bdx {

struct BrowserContext {
  std::string cookie;     // "name=value; name2=value2", as a Cookie header holds them
  std::string referer;    // an http or https address
  std::string userAgent;
  std::string filename;   // base name the browser chose; sanitised like any other name
  // The link before the browser's redirects (empty when it is the link itself).
  std::string sourceURL;
  std::string sourceCookie;
  std::string sourceReferer;

  bool empty() const {
    return cookie.empty() && referer.empty() && userAgent.empty() && filename.empty() && sourceURL.empty();
  }
};

// The same context with blanks trimmed, or the reason it cannot be used:
// header values that hold line breaks or other control characters (they would
// add headers of their own), a referrer that is not an http(s) address, or
// values longer than any browser sends.
Result<BrowserContext> checkBrowserContext(BrowserContext c);

// The message of a task whose server no longer accepts the browser's session.
inline constexpr const char* kSessionExpired = "登录信息已失效，请在浏览器中重新下载";
// The message of a task whose link stopped working while the site that gave
// it still answers: a signed address that expired and could not be renewed.
inline constexpr const char* kLinkExpired = "下载链接已过期";

}  // namespace bdx
