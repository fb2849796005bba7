// The status snapshot that the page reads once a second.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/json_fields.h"

namespace bdx {

class Manager;

// Time of the latest /api/status request in Unix nanoseconds; 0 until the first.
extern std::atomic<int64_t> lastWebPollNano;

// True while the page polled within the last 4 seconds.
bool webUIRecentlyActive();

// The whole statusView as JSON, keys in record order.
ojson snapshotStatus(Manager& m);

}  // namespace bdx
