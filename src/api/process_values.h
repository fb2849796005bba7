// The few process-wide values that start-up sets and other layers read.
#pragma once

#include <atomic>
#include <string>

#include "base/version.h"

namespace bdx {

// Written once by start-up before any reader exists.
extern std::string uiURL;
extern bool startMinimized;
// Rewritten by the settings endpoint while other threads read it.
extern std::atomic<bool> autostartSilent;

}  // namespace bdx
