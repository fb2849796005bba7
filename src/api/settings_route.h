// The partial settings update shared by the settings route and the tray menu.
#pragma once

#include <set>
#include <string>

#include "engine/settings.h"

namespace bdx {

class Manager;

// Applies the keys of `in` named in `present` by their rules, then the side
// effects: autostart registration, the silent-start flag and the BitTorrent
// client rebuild. Keys that fail their rule are left unchanged.
void applySettingsInput(Manager& m, const std::set<std::string>& present, const Settings& in);

}  // namespace bdx
