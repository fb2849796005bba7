#include "app/launch_target.h"

#include <fstream>
#include <sstream>

#include "engine/manager.h"
#include "engine/strutil.h"
#include "engine/url.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

std::string parseProtocolPayload(const std::string& payload) {
  std::string p = payload;
  if (startsWith(p, "//")) p = p.substr(2);
  if (startsWith(p, "?")) {
    auto q = parseQuery(p.substr(1));
    if (!q) return "";
    for (const auto& [k, v] : *q)
      if (k == "url") return v;
    return "";
  }
  auto dec = queryUnescape(p);
  if (!dec || dec->empty()) return p;
  return *dec;
}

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
      std::error_code ec;
      if (fs::symlink_status(platform::pathFromUtf8(a), ec).type() != fs::file_type::not_found)
        return launchTarget{"torrent", a};
    }
  }
  return std::nullopt;
}

std::optional<std::string> readTorrentFile(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(platform::pathFromUtf8(path), ec);
  // The same bound as an upload through the API: nothing larger is a torrent.
  if (ec || size > kMaxTorrentBytes) return std::nullopt;
  std::ifstream f(platform::pathFromUtf8(path), std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

void applyLaunchTarget(Manager& m, const launchTarget& t) {
  if (t.kind == "torrent") {
    if (auto bytes = readTorrentFile(t.value)) m.AddTorrentData(*bytes);
    return;
  }
  m.AddTask(t.value, "", 0);
}

}  // namespace bdx
