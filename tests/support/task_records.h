// Task records as the state file holds them, for tests that start from a
// prepared state.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/process.h"

namespace bdxtest {

// An HTTP task of 1,024 bytes with one segment of which `done` bytes are written.
nlohmann::json httpTaskRecord(const std::string& id, const fs::path& dir, const std::string& filename,
                              const std::string& status = "paused",
                              const std::string& url = "http://127.0.0.1:9/f.bin", int64_t done = 100);
// A BitTorrent task whose content is `filename` in `dir`.
nlohmann::json btTaskRecord(const std::string& id, const fs::path& dir, const std::string& filename);

// Rewrites the instance's state file (before start) with these tasks; the
// settings keep the test's download folder and DHT off.
void writeState(Instance& inst, const nlohmann::json& tasks, const nlohmann::json& settings = nlohmann::json::object());

}  // namespace bdxtest
