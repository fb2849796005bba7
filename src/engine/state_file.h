// The state file "valtrune-state.json": settings and every task, compact JSON
// with keys in record order.
#pragma once

#include <string>
#include <vector>

#include "engine/settings.h"
#include "engine/task.h"

namespace bdx {

inline constexpr const char* kStateFileName = "valtrune-state.json";
inline constexpr const char* kStateTmpName = "valtrune-state.json.tmp";

struct stateFile {
  Settings settings;
  std::vector<taskData> tasks;
  // Firefox extension origins the user allowed (key "extensionOrigins", left
  // out while empty). Anything but text in the list is passed over.
  std::vector<std::string> extensionOrigins;
  // When the Chrome and the Firefox extension last reached the program, Unix
  // seconds (keys "chromeExtensionSeen", "firefoxExtensionSeen", left out while 0).
  int64_t chromeExtensionSeen = 0;
  int64_t firefoxExtensionSeen = 0;
};

std::string encodeState(const stateFile& st);
// Decodes over `st` (whose settings hold the defaults, so missing keys keep them).
// Returns false when the text is not a valid state file; `st` is then unusable.
bool decodeState(const std::string& text, stateFile& st);

// A task record as loaded from the file, made safe to work with. The program
// only ever stores segment plans that cover the file from byte 0 without gaps,
// each with 0 <= done <= its length; a plan that is not of that form (edited
// by hand, written by something else) cannot be trusted to say which bytes are
// on disk and would send offsets and sums out of range. Such a task forgets the
// plan and is probed again when it runs; a finished one keeps its status and
// counts its whole size as done.
void repairTaskRecord(taskData& d);

}  // namespace bdx
