// Every route handler; each takes the Manager, the request and the response.
#pragma once

#include "api/api.h"

namespace bdx {

#define BDX_HANDLER(name) void name(Manager& m, const httplib::Request& req, httplib::Response& res)

BDX_HANDLER(handleAdd);
BDX_HANDLER(handleAddTorrent);
BDX_HANDLER(handlePause);
BDX_HANDLER(handleResume);
BDX_HANDLER(handleRemove);
BDX_HANDLER(handlePriority);
BDX_HANDLER(handleStartAll);
BDX_HANDLER(handlePauseAll);
BDX_HANDLER(handleClearCompleted);
BDX_HANDLER(handleExportLinks);
BDX_HANDLER(handlePieces);

#undef BDX_HANDLER

}  // namespace bdx
