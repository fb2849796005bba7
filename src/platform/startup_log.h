// The append-only start-up log "brindlex-startup.log" in the state folder: how
// each start went and a few rare events. Every line is written and synced whole.
#pragma once

#include <string>

namespace bdx {

void initStartupLog(const std::string& folder);
// Formats one line printf-style and appends it; does nothing when the log is not open.
void slogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The local-time prefix of a line, "2026-03-01 09:05:07.042".
std::string logTimestamp();

}  // namespace bdx
