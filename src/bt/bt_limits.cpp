// The BitTorrent download and upload limits, kept in step with the settings.
#include "engine/manager.h"

namespace bdx {

static void setRate(BTRateLimit& lim, int64_t kib) {
  if (kib <= 0) {
    lim.rate.store(0);
    lim.burst.store(1048576);
  } else {
    lim.rate.store(kib * 1024);
    lim.burst.store(std::max<int64_t>(kib * 1024, 65536));
  }
}

void Manager::setBTRateLimit(int64_t kib) {
  setRate(btLim, kib);
  applyBTRateLimits();
}

void Manager::setBTUploadLimit(int64_t kib) {
  setRate(btUpLim, kib);
  applyBTRateLimits();
}

}  // namespace bdx
