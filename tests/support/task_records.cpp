/*
 * Builds JSON task records and the state file that Instance loads, so tests can start the program
 * with tasks already present.
 */
#include "support/task_records.h"

namespace bdxtest {

using nlohmann::json;

json httpTaskRecord(const std::string& id, const fs::path& dir, const std::string& filename,
                    const std::string& status, const std::string& url, int64_t done) {
  // total 1024 matches the one segment 0..1023, and done gives how many of its bytes count as
  // written.
  return {{"id", id},         {"url", url},         {"filename", filename}, {"dir", dir.string()},
          {"total", 1024},    {"conns", 4},         {"status", status},     {"probed", true},
          {"rangeOk", true},  {"createdAt", 1},
          {"segments", json::array({{{"start", 0}, {"end", 1023}, {"done", done}}})}};
}

json btTaskRecord(const std::string& id, const fs::path& dir, const std::string& filename) {
  // The same forty-character hash fills both the magnet link and infoHash.
  const std::string hash(40, 'a');
  return {{"id", id},
          {"kind", "bt"},
          {"url", "magnet:?xt=urn:btih:" + hash},
          {"filename", filename},
          {"dir", dir.string()},
          {"total", 4096},
          {"status", "paused"},
          {"createdAt", 1},
          {"magnet", "magnet:?xt=urn:btih:" + hash},
          {"infoHash", hash}};
}

void writeState(Instance& inst, const json& tasks, const json& settings) {
  json s = {{"downloadDir", inst.downloads().string()}, {"btDHT", false}};
  // Keys in `settings` overwrite the defaults, so a test can still change downloadDir or btDHT.
  for (const auto& [k, v] : settings.items()) s[k] = v;
  writeFile(inst.stateFile(), json{{"settings", s}, {"tasks", tasks}}.dump());
}

}  // namespace bdxtest
