// The Manager with the program's runners: HTTP and BitTorrent.
#pragma once

#include <memory>
#include <string>

#include "engine/manager.h"

namespace bdx {

// Loads the state in `stateDir`; nothing runs until start().
std::unique_ptr<Manager> openManager(const std::string& stateDir);

}  // namespace bdx
