// The route table, in registration order. Every path matches only itself. A
// route without a body cap of its own takes small commands only (kSmallBody);
// one not marked as reading only acts, and takes a JSON POST only.
#include "api/api.h"
#include "api/handlers.h"

namespace bdx {

// Many links pasted at once, or the whole settings form.
static constexpr size_t kFormBody = 1u << 20;
// A torrent file of the largest accepted size (16 MiB) in Base64, with line
// breaks every 76 characters written as JSON escapes, and the other keys.
static constexpr size_t kTorrentBody = 24u << 20;
static constexpr Access kReads = Access::Reads;

std::vector<Route> buildRoutes(Manager& m) {
  auto with = [&m](void (*h)(Manager&, const httplib::Request&, httplib::Response&)) -> Handler {
    return [&m, h](const httplib::Request& req, httplib::Response& res) { h(m, req, res); };
  };
  return {
      {"/", handlePage, kSmallBody, kReads},
      {"/api/status", with(handleStatus), kSmallBody, kReads},
      {"/api/add", with(handleAdd), kFormBody},
      {"/api/pause", with(handlePause), kIdListBody},
      {"/api/resume", with(handleResume), kIdListBody},
      {"/api/retry", with(handleResume), kIdListBody},
      {"/api/remove", with(handleRemove), kIdListBody},
      {"/api/priority", with(handlePriority), kIdListBody},
      {"/api/startall", with(handleStartAll)},
      {"/api/pauseall", with(handlePauseAll)},
      {"/api/settings", with(handleSettings), kFormBody},
      {"/api/clearcompleted", with(handleClearCompleted)},
      {"/api/openfolder", with(handleOpenFolder)},
      {"/api/openfile", with(handleOpenFile)},
      {"/api/rename", with(handleRename)},
      {"/api/changeurl", with(handleChangeURL)},
      {"/api/removefiles", with(handleRemoveFiles), kIdListBody},
      {"/api/recheck", with(handleRecheck)},
      {"/api/defender", with(handleDefender)},
      {"/api/hash", with(handleHash), kSmallBody, kReads},
      {"/api/pieces", with(handlePieces), kSmallBody, kReads},
      {"/api/openlog", with(handleOpenLog)},
      {"/api/licenses", with(handleLicenses), kSmallBody, kReads},
      {"/api/opensite", with(handleOpenSite)},
      {"/api/pickfolder", with(handlePickFolder)},
      {"/api/clipsee", with(handleClipSeed)},  // spelled so: the page calls this path
      {"/api/exportlinks", with(handleExportLinks), kSmallBody, kReads},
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
      {"/api/pairings", with(handlePairings), kSmallBody, kReads},
      {"/api/pairapprove", with(handlePairApprove)},
      {"/api/pairrefuse", with(handlePairRefuse)},
      {"/api/pairrevoke", with(handlePairRevoke)},
      {"/api/bt/files", with(handleBTFiles), kSmallBody, kReads},
      {"/api/bt/setfiles", with(handleBTSetFiles), kFormBody},
      {"/api/bt/peers", with(handleBTPeers), kSmallBody, kReads},
      {"/api/bt/trackers", with(handleBTTrackers), kSmallBody, kReads},
      {"/api/bt/info", with(handleBTInfo), kSmallBody, kReads},
      {"/api/bt/sequential", with(handleBTSequential)},
      {"/api/bt/addtrackers", with(handleBTAddTrackers), kFormBody},
  };
}

}  // namespace bdx
