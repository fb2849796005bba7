/*
 * Keeps one process-wide append file for start-up lines. initStartupLog opens it in the given
 * folder. slogf formats a message, puts logTimestamp in front and appends it with a sync. Both
 * calls share one mutex, and lines written before the file is open are dropped.
 */
#include "platform/startup_log.h"

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace bdx {

namespace {
std::mutex logMu;
platform::AppendFile& logFile() {
  static platform::AppendFile f;
  return f;
}
}  // namespace

std::string logTimestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::tm tm = platform::localTime(system_clock::to_time_t(now));
  // This is the sub-second part of the same instant. For example, 1700000000042 ms since the epoch
  // gives 42, printed as ".042".
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

void initStartupLog(const std::string& folder) {
  std::lock_guard lk(logMu);
  logFile().open(platform::pathToUtf8(platform::pathFromUtf8(folder) / "brindlex-startup.log"));
}

void slogf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures. ap is used up by it, so ap2 is kept for the real write. If
  // formatting fails, n is below 1 and the line holds only the timestamp.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    msg.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);

  // Formatting happens before the lock, so only the append is serialised.
  std::lock_guard lk(logMu);
  if (!logFile().isOpen()) return;
  logFile().appendAndSync(logTimestamp() + " " + msg + "\n");
}

}  // namespace bdx
