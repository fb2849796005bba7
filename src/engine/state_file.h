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
};

std::string encodeState(const stateFile& st);
// Decodes over `st` (whose settings hold the defaults, so missing keys keep them).
// Returns false when the text is not a valid state file; `st` is then unusable.
bool decodeState(const std::string& text, stateFile& st);

}  // namespace bdx
