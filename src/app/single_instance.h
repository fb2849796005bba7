// One instance per port: a second start hands its target to the running copy,
// a start of another version asks the running one to quit and takes its place.
#pragma once

#include <optional>
#include <string>

#include "app/launch_target.h"

namespace bdx {

// The version text of this program running on the port, or nothing.
std::optional<std::string> runningVersion(int port);
void requestInstanceQuit(int port);
void forwardToRunning(int port, const launchTarget& t);
// Asks the running instance to show its window; true on status 200.
bool postShowRequest(int port);

// True when this process is to be the primary instance; false once it has
// handed over to the running one, and the process is to end with status 0.
bool runSingleInstanceCheck(int port, const std::optional<launchTarget>& target);

}  // namespace bdx
