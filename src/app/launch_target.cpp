#include "app/launch_target.h"

#include <filesystem>
#include <fstream>

#include "base/link_display.h"
#include "base/strutil.h"
#include "base/url.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

std::string parseProtocolPayload(const std::string& payload) {
  std::string p = payload;
  if (startsWith(p, "//")) p = p.substr(2);
  if (startsWith(p, "?")) {
    // A query: the link is the first `url` value; a malformed query carries nothing.
    auto q = parseQuery(p.substr(1));
    if (!q) return "";
    for (const auto& [k, v] : *q)
      if (k == "url") return v;
    return "";
  }
  // The link itself, escaped or not: what does not decode is taken as written.
  auto dec = queryUnescape(p);
  if (!dec || dec->empty()) return p;
  return *dec;
}

std::string argumentForLog(const std::string& arg) {
  const size_t at = arg.find_first_not_of("\" ");
  const std::string a = at == std::string::npos ? arg : arg.substr(at);
  if (startsWithFold(a, "brindlex:")) {
    // What the address carries, never its escaped form, which would hide a
    // password from the redaction.
    std::string inner = parseProtocolPayload(a.substr(9));
    while (!inner.empty() && (inner.back() == '"' || inner.back() == ' ')) inner.pop_back();
    return "brindlex:" + (inner.empty() ? std::string() : " " + linkForLog(inner));
  }
  return linkForLog(arg);
}

// Desktops and shells hand arguments over with stray quotes and blanks.
static std::string stripQuotesAndBlanks(const std::string& a) {
  size_t b = 0, e = a.size();
  while (b < e && a[b] == '"') ++b;
  while (e > b && a[e - 1] == '"') --e;
  return trim(std::string_view(a).substr(b, e - b));
}

std::optional<launchTarget> extractLaunchTarget(const std::vector<std::string>& args) {
  for (const auto& raw : args) {
    std::string a = stripQuotesAndBlanks(raw);
    if (a.empty()) continue;
    if (startsWithFold(a, "brindlex:")) {
      std::string link = parseProtocolPayload(a.substr(9));
      if (link.empty()) continue;
      return launchTarget{startsWithFold(link, "magnet:") ? "magnet" : "url", link};
    }
    if (startsWithFold(a, "magnet:")) return launchTarget{"magnet", a};
    if (endsWithFold(a, ".torrent")) {
      // Only a path that leads somewhere: a dangling link or a missing file is
      // no target, so the next argument gets its chance.
      std::error_code ec;
      if (fs::exists(platform::pathFromUtf8(a), ec) && !ec) return launchTarget{"torrent", a};
    }
    // Plain http(s) links are not targets on their own; they come inside a
    // brindlex: address.
  }
  return std::nullopt;
}

std::optional<std::string> readTorrentFile(const std::string& path) {
  const fs::path p = platform::pathFromUtf8(path);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  // The size on disk may change under us: read to the end, but never more than
  // one byte past the bound, since nothing larger is a torrent (the API
  // refuses it too).
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxTorrentBytes && f.read(buf, sizeof buf).gcount() > 0)
    data.append(buf, static_cast<size_t>(f.gcount()));
  if (f.bad() || data.size() > kMaxTorrentBytes) return std::nullopt;
  return data;
}

}  // namespace bdx
