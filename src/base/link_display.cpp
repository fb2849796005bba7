#include "base/link_display.h"

namespace bdx {

std::string linkWithoutPassword(const std::string& link) {
  const size_t scheme = link.find("://");
  if (scheme == std::string::npos) return link;
  const size_t from = scheme + 3;
  const size_t authEnd = link.find_first_of("/?#", from);
  const size_t end = authEnd == std::string::npos ? link.size() : authEnd;
  // The last '@' ends the user part: a password may hold an unescaped '@'.
  const size_t at = link.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < from) return link;
  const size_t colon = link.find(':', from);
  if (colon == std::string::npos || colon > at) return link;
  return link.substr(0, colon) + link.substr(at);
}

}  // namespace bdx
