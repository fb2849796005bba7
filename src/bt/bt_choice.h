// The user's choices for a torrent task (files, order, extra trackers) as the
// engine takes them, and the size they make the task.
#pragma once

#include <string>
#include <vector>

#include "bt/bt_engine.h"
#include "engine/task.h"

namespace bdx {

BTChoice choiceOf(const taskData& d);
// Bytes of the files the task wants.
int64_t wantedTotal(const taskData& d, const InfoDict& info);
// The extra tracker URLs of a task, one a line.
std::vector<std::string> extraTrackers(const taskData& d);
// Whether a text is an announce URL the program hands to the engine:
// http, https or udp with a host, on one line.
bool isTrackerURL(const std::string& url);

}  // namespace bdx
