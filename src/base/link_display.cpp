#include "base/link_display.h"

#include "base/strutil.h"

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

std::string linkForLog(const std::string& text) {
  if (startsWithFold(text, "magnet:")) {
    std::string out = "magnet:?";
    const size_t q = text.find('?');
    for (const auto& pair : split(q == std::string::npos ? "" : text.substr(q + 1), '&')) {
      if (!startsWithFold(pair, "xt=")) continue;
      if (out.size() > 8) out += '&';
      out += pair;
    }
    return out;
  }
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0) return text;
  for (size_t i = 0; i < scheme; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') ||
                                                                                     c == '+' || c == '-' || c == '.'));
    if (!ok) return text;
  }
  const size_t from = scheme + 3;
  const size_t authEnd = std::min(text.find_first_of("/?#", from), text.size());
  const size_t at = text.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
  const size_t hostFrom = at == std::string::npos || at < from ? from : at + 1;
  const size_t pathEnd = std::min(text.find_first_of("?#", authEnd), text.size());
  return text.substr(0, from) + text.substr(hostFrom, authEnd - hostFrom) + text.substr(authEnd, pathEnd - authEnd);
}

}  // namespace bdx
