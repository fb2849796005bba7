// Bounds on the shape of JSON that arrives from outside, checked before the
// parser builds a tree: a deeply nested or very long value costs far more
// memory as a tree than as text.
#pragma once

#include <cstddef>
#include <string_view>

namespace bdx {

// Nesting deeper than this is refused; no request of this program nests
// more than two levels.
inline constexpr int kMaxJSONDepth = 64;
// Values in one document (elements and members together); a request names a
// few keys and at most a list of task ids.
inline constexpr size_t kMaxJSONItems = 10000;

// Looks at the first JSON value in `text` (leading white space and a byte
// order mark skipped) and says whether its nesting and its number of values
// stay within the bounds above. Malformed text passes: the parser refuses it.
bool jsonShapeAcceptable(std::string_view text, int maxDepth = kMaxJSONDepth, size_t maxItems = kMaxJSONItems);

}  // namespace bdx
