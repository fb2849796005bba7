// Comparing file identities (platform.h: fileIdentity): "<volume>:<number>"
// followed by tagged parts, "g<generation>", "b<birth time>" or "c<change
// time>". Records of older versions hold the two numbers alone.
#include <map>

#include "base/strutil.h"
#include "platform/platform.h"

namespace bdx::platform {

namespace {

struct Parts {
  std::string number;             // volume and file number
  std::map<char, std::string> tagged;
};

Parts partsOf(const std::string& id) {
  Parts p;
  const auto pieces = split(id, ':');
  size_t i = 0;
  for (; i < pieces.size() && i < 2; ++i) p.number += (i ? ":" : "") + pieces[i];
  for (; i < pieces.size(); ++i)
    if (!pieces[i].empty()) p.tagged[pieces[i][0]] = pieces[i].substr(1);
  return p;
}

}  // namespace

bool sameFileIdentity(const std::string& recorded, const std::string& now, bool sinceLastWrite) {
  if (recorded.empty() || now.empty()) return false;
  const Parts r = partsOf(recorded), n = partsOf(now);
  if (r.number != n.number) return false;
  if (r.tagged.empty()) return true;
  for (char tag : {'g', 'b', 'c'}) {
    const auto a = r.tagged.find(tag), b = n.tagged.find(tag);
    if ((a == r.tagged.end()) != (b == n.tagged.end())) return false;
    if (a == r.tagged.end()) continue;
    if (tag == 'c' && !sinceLastWrite) continue;
    if (a->second != b->second) return false;
  }
  return true;
}

}  // namespace bdx::platform
