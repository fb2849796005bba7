#include "engine/state_file.h"

namespace bdx {

std::string encodeState(const stateFile& st) {
  ojson j = ojson::object();
  j["settings"] = settingsToJSON(st.settings);
  if (st.tasks.empty()) {
    j["tasks"] = nullptr;
  } else {
    ojson arr = ojson::array();
    for (const auto& t : st.tasks) arr.push_back(taskDataToJSON(t));
    j["tasks"] = std::move(arr);
  }
  return dumpJSON(j);
}

bool decodeState(const std::string& text, stateFile& st) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (auto it = j.find("settings"); it != j.end()) {
    if (!settingsFromJSON(*it, st.settings)) return false;
  }
  if (auto it = j.find("tasks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& tj : *it) {
      taskData d;
      if (!taskDataFromJSON(tj, d)) return false;
      st.tasks.push_back(std::move(d));
    }
  }
  return true;
}

}  // namespace bdx
