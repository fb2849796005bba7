// Seeding: the statistics feed from the engine, the share-ratio stop, and the
// re-attaching of finished torrents.
#pragma once

#include <memory>

#include "bt/bt_engine.h"
#include "engine/manager.h"

namespace bdx {

// Whether a task's seeding ends now: a finished, still seeding task in mode
// "ratio" whose upload reached its size times the ratio.
bool seedRatioReached(const taskData& d, const Settings& s);

// refreshBTStats for a handle already in hand; returns the engine's figures.
// They reach the task only while `h` is still its current handle, so a late
// answer about a replaced handle never counts upload twice.
BTStats refreshBTStatsOf(Manager& m, const TaskPtr& t, const std::shared_ptr<BTHandle>& h);

}  // namespace bdx
