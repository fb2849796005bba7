// Seeding: the statistics feed from the engine, the share-ratio stop, and the
// re-attaching of finished torrents.
#pragma once

#include <memory>

#include "bt/bt_engine.h"
#include "engine/settings.h"
#include "engine/task.h"

namespace bdx {

// Whether a task's seeding ends now: a finished, still seeding task in mode
// "ratio" whose upload reached its size times the ratio.
bool seedRatioReached(const taskData& d, const Settings& s);

}  // namespace bdx
