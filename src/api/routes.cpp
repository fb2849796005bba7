// The route table, in registration order. Every path matches only itself and
// any method reaches its handler. A route without a body cap of its own takes
// small commands only (kSmallBody).
#include "api/api.h"
#include "api/handlers.h"

extern std::string_view indexHTML();

namespace bdx {

// Many links pasted at once, or the whole settings form.
static constexpr size_t kFormBody = 1u << 20;
// A torrent file of the largest accepted size (16 MiB) in Base64, with line
// breaks every 76 characters written as JSON escapes, and the other keys.
static constexpr size_t kTorrentBody = 24u << 20;

static void handlePage(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  std::string_view page = indexHTML();
  res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}

std::vector<Route> buildRoutes(Manager& m) {
  auto with = [&m](void (*h)(Manager&, const httplib::Request&, httplib::Response&)) -> Handler {
    return [&m, h](const httplib::Request& req, httplib::Response& res) { h(m, req, res); };
  };
  return {
      {"/", handlePage},
      {"/api/status", with(handleStatus)},
      {"/api/add", with(handleAdd), kFormBody},
      {"/api/pause", with(handlePause)},
      {"/api/resume", with(handleResume)},
      {"/api/retry", with(handleResume)},
      {"/api/remove", with(handleRemove)},
      {"/api/priority", with(handlePriority)},
      {"/api/startall", with(handleStartAll)},
      {"/api/pauseall", with(handlePauseAll)},
      {"/api/settings", with(handleSettings), kFormBody},
      {"/api/clearcompleted", with(handleClearCompleted)},
      {"/api/openfolder", with(handleOpenFolder)},
      {"/api/openfile", with(handleOpenFile)},
      {"/api/rename", with(handleRename)},
      {"/api/changeurl", with(handleChangeURL)},
      {"/api/removefiles", with(handleRemoveFiles)},
      {"/api/recheck", with(handleRecheck)},
      {"/api/defender", with(handleDefender)},
      {"/api/hash", with(handleHash)},
      {"/api/pieces", with(handlePieces)},
      {"/api/openlog", with(handleOpenLog)},
      {"/api/licenses", with(handleLicenses)},
      {"/api/opensite", with(handleOpenSite)},
      {"/api/pickfolder", with(handlePickFolder)},
      {"/api/clipsee", with(handleClipSeed)},  // spelled so: the page calls this path
      {"/api/exportlinks", with(handleExportLinks)},
      {"/api/moveto", with(handleMoveTo)},
      {"/api/addtorrent", with(handleAddTorrent), kTorrentBody},
      {"/api/setdefault", with(handleSetDefault)},
      {"/api/openbrowser", with(handleOpenBrowser)},
      {"/api/show", with(handleShow)},
      {"/api/quit", with(handleQuit)},
      {"/api/takeover", with(handleTakeover), kFormBody},
      {"/api/takeover/commit", with(handleTakeoverCommit)},
      {"/api/takeover/drop", with(handleTakeoverDrop)},
      {"/api/pair", with(handlePair)},
      {"/api/pairings", with(handlePairings)},
      {"/api/pairapprove", with(handlePairApprove)},
      {"/api/pairrefuse", with(handlePairRefuse)},
      {"/api/pairrevoke", with(handlePairRevoke)},
      {"/api/bt/files", with(handleBTFiles)},
      {"/api/bt/setfiles", with(handleBTSetFiles), kFormBody},
      {"/api/bt/peers", with(handleBTPeers)},
      {"/api/bt/trackers", with(handleBTTrackers)},
      {"/api/bt/info", with(handleBTInfo)},
      {"/api/bt/sequential", with(handleBTSequential)},
      {"/api/bt/addtrackers", with(handleBTAddTrackers), kFormBody},
  };
}

}  // namespace bdx
