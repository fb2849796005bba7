// The JSON keys of the records, each tied to the field it fills and the JSON
// type it needs; shared by every reader of settings and task records.
#pragma once

#include <string>

#include "engine/settings.h"
#include "engine/task.h"

namespace bdx {

struct Slot {
  enum Kind { None, Text, Int, Bool, Real } kind = None;
  void* ptr = nullptr;
};

// The slot of a key, or a None slot for a key the record does not have.
Slot settingsSlot(Settings& s, const std::string& key);
Slot taskSlot(taskData& d, const std::string& key);
Slot segmentSlot(Segment& s, const std::string& key);

}  // namespace bdx
