// Whether this program is the default handler, cached for 3 seconds because
// asking the system is slow and the page polls every second. Once an answer is
// cached, an older one is served while it is refreshed in the background; after
// an invalidation the next call asks the system itself.
#pragma once

#include "base/json_fields.h"

namespace bdx {

struct defaultStatus {
  bool magnet = false;
  bool torrent = false;
  bool protocol = false;
  bool isDefault = false;
};

defaultStatus currentDefaultStatus();
void invalidateAssocCache();
// The record as the API writes it: magnet, torrent, protocol, isDefault.
ojson defaultStatusToJSON(const defaultStatus& ds);

}  // namespace bdx
