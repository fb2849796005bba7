// The "context" member of /api/add and /api/takeover: what the browser
// extension knows about a download (every key optional).
//   {"cookie", "referer", "userAgent", "filename",
//    "source": {"url", "cookie", "referer"}}   the link before the redirects
#pragma once

#include "base/json_fields.h"
#include "engine/browser_context.h"

namespace bdx {

inline void readBrowserContext(FieldReader& r, BrowserContext& c) {
  const json* v = r.sub("context");
  if (!v) return;
  if (!v->is_object()) return r.fail("context");
  FieldReader cr(*v);
  cr.str("cookie", c.cookie);
  cr.str("referer", c.referer);
  cr.str("userAgent", c.userAgent);
  cr.str("filename", c.filename);
  if (const json* s = cr.sub("source")) {
    if (!s->is_object()) return r.fail("context");
    FieldReader sr(*s);
    sr.str("url", c.sourceURL);
    sr.str("cookie", c.sourceCookie);
    sr.str("referer", c.sourceReferer);
    if (!sr.ok()) return r.fail("context");
  }
  if (!cr.ok()) r.fail("context");
}

}  // namespace bdx
