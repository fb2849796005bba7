// The state file is read at every start. It may have been cut short, edited by
// hand or written by another version; reading it must never crash. A file
// that reads must come back unchanged when the loaded state is written and
// read again, and every task it yields must be safe for the code that works
// with task records (progress, piece maps, the status view).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/settings.h"
#include "engine/state_file.h"
#include "engine/task.h"

using namespace bdx;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  stateFile st;
  st.settings = defaultSettings();
  if (!decodeState(text, st)) return 0;

  // What loading does with the records before anything else sees them.
  st.settings = sanitizeSettings(loadedSettings(st.settings));
  for (auto& d : st.tasks) repairTaskRecord(d);

  const std::string once = encodeState(st);
  stateFile again;
  again.settings = defaultSettings();
  check(decodeState(once, again));
  check(encodeState(again) == once);

  for (const auto& d : st.tasks) {
    Task t(d);
    const int64_t done = t.Downloaded();
    if (!d.isBT()) {
      check(done >= 0);
      if (d.Total > 0) check(done <= d.Total);
    }
    for (double cell : t.pieceMap(16)) check(cell >= 0 && cell <= 1);
    for (const auto& s : d.Segments) (void)s.complete();
    (void)t.partPath();
  }
  return 0;
}
