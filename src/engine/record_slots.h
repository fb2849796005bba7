// The JSON keys of the records, each tied to the field it fills and the JSON
// type it needs; shared by every reader and writer of settings and task records.
#pragma once

#include <string>

#include "engine/settings.h"
#include "engine/task.h"

namespace bdx {

class JsonWriter;

struct Slot {
  enum Kind { None, Text, Int, Bool, Real } kind = None;
  void* ptr = nullptr;
  // A text the record keeps as a value of its own (a task's kind and status):
  // `ptr` is then the record, and this stores the word into it.
  void (*setWord)(void* record, std::string word) = nullptr;
};

// Stores a text into a Text slot.
void setText(const Slot& slot, std::string v);

// The slot of a key, or a None slot for a key the record does not have.
Slot settingsSlot(Settings& s, const std::string& key);
Slot taskSlot(taskData& d, const std::string& key);
Slot segmentSlot(Segment& s, const std::string& key);

// One task record as the state file holds it: keys in record order, the
// optional ones left out while empty.
void writeTaskData(JsonWriter& w, const taskData& d);

}  // namespace bdx
