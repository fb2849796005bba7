// Opening a launch target in this process, once the Manager is built.
#include "app/launch_target.h"
#include "engine/manager.h"

namespace bdx {

void applyLaunchTarget(Manager& m, const launchTarget& t) {
  if (t.kind == "torrent") {
    // An unreadable file adds nothing; intake errors are not shown at start-up.
    if (auto bytes = readTorrentFile(t.value)) m.AddTorrentData(*bytes);
    return;
  }
  // Magnet links go to the BitTorrent side inside AddTask.
  m.AddTask(t.value, "", 0);
}

}  // namespace bdx
