/*
 * Cuts a download into equal byte ranges, and finds a segment by its start in a list ordered by
 * Start.
 */
#include "http/segment_plan.h"

#include <algorithm>

namespace bdx {

std::vector<Segment> planSegments(int64_t size, bool rangeOK, int64_t conns) {
  // An unknown size gives End -1, one open range.
  if (size < 1 || !rangeOK) return {Segment{0, size < 1 ? -1 : size - 1, 0}};
  // There are never more ranges than bytes. For example, 3 bytes with 8 connections give 3
  // one-byte ranges, and 10 bytes in 3 ranges give 0-2, 3-5 and 6-9.
  int64_t n = std::min<int64_t>(std::clamp<int64_t>(conns, 1, kMaxConns), size);
  int64_t s = size / n;
  std::vector<Segment> segs;
  segs.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) segs.push_back(Segment{i * s, i == n - 1 ? size - 1 : (i + 1) * s - 1, 0});
  return segs;
}

Segment* segmentAt(std::vector<Segment>& segs, int64_t start) {
  auto it = std::lower_bound(segs.begin(), segs.end(), start, [](const Segment& s, int64_t v) { return s.Start < v; });
  return it != segs.end() && it->Start == start ? &*it : nullptr;
}

}  // namespace bdx
