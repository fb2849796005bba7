// `/`: the page, compressed once at build time (Brotli and gzip), so an answer
// costs a copy and never a compression. The ETag lets a browser that has the
// page keep it.
#include <string_view>

#include "api/handlers.h"
#include "base/strutil.h"

std::string_view indexHTML();
std::string_view indexHTMLBrotli();
std::string_view indexHTMLGzip();
std::string_view indexHTMLETag();

namespace bdx {

namespace {

// Whether an Accept-Encoding header takes `coding` (a q of 0 refuses it).
bool acceptsCoding(const std::string& header, std::string_view coding) {
  for (const std::string& item : split(header, ',')) {
    const auto parts = split(item, ';');
    if (parts.empty() || toLower(trim(parts[0])) != coding) continue;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string p = trim(parts[i]);
      if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        const std::string q = trim(p.substr(2));
        return !q.empty() && q.find_first_not_of("0.") != std::string::npos;
      }
    }
    return true;
  }
  return false;
}

bool matchesETag(const std::string& ifNoneMatch, std::string_view etag) {
  for (const std::string& item : split(ifNoneMatch, ',')) {
    std::string tag = trim(item);
    if (tag == "*") return true;
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

void handlePage(const httplib::Request& req, httplib::Response& res) {
  std::string_view body = indexHTML();
  std::string coding;
  const std::string accept = req.get_header_value("Accept-Encoding");
  if (acceptsCoding(accept, "br")) {
    body = indexHTMLBrotli();
    coding = "br";
  } else if (acceptsCoding(accept, "gzip")) {
    body = indexHTMLGzip();
    coding = "gzip";
  }
  // One tag per form of the page: a browser that asks again in another coding
  // gets that form, not a "not modified" for bytes it does not have.
  std::string etag(indexHTMLETag());
  if (!coding.empty()) etag.insert(etag.size() - 1, "-" + coding);
  res.set_header("ETag", etag);
  res.set_header("Vary", "Accept-Encoding");
  // Kept, but asked about again each time: a new program brings a new page.
  res.set_header("Cache-Control", "no-cache");
  if (matchesETag(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  if (!coding.empty()) res.set_header("Content-Encoding", coding);
  res.status = 200;
  // A content provider of a known length goes out as it is: the server
  // library compresses only bodies set directly.
  res.set_content_provider(body.size(), "text/html; charset=utf-8",
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(body.data() + offset, length);
                             return true;
                           });
}

}  // namespace bdx
