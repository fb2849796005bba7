// How an HTTP download is cut into byte ranges, one per connection.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/task.h"

namespace bdx {

// `size` bytes (below 1: unknown) in at most `conns` (1..kMaxConns) ranges of
// equal length, the last taking the remainder; one open range from 0 when the
// size is unknown or the server does not answer ranges.
std::vector<Segment> planSegments(int64_t size, bool rangeOK, int64_t conns);

// The segment whose Start is `start`, in a list ordered by Start (as every
// task's list is); null when none.
Segment* segmentAt(std::vector<Segment>& segs, int64_t start);

}  // namespace bdx
