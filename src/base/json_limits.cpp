#include "base/json_limits.h"

namespace bdx {

bool jsonShapeAcceptable(std::string_view text, int maxDepth, size_t maxItems) {
  size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size() || (text[i] != '[' && text[i] != '{')) return true;  // a single scalar, or not JSON

  int depth = 0;
  size_t items = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;  // the escaped byte cannot end the string
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        if (++items > maxItems) return false;
        break;
      case ',':
        if (++items > maxItems) return false;
        break;
      case ']':
      case '}':
        if (--depth == 0) return true;  // the first value ends here; what follows is not read
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace bdx
