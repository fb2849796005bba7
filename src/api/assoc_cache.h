// Whether this program is the default handler, cached for 3 seconds because
// asking the system is slow and the page polls every second.
#pragma once

#include "engine/json_fields.h"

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
