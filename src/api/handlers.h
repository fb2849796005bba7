// Every route handler; each takes the Manager, the request and the response.
#pragma once

#include "api/api.h"

namespace bdx {

#define BDX_HANDLER(name) void name(Manager& m, const httplib::Request& req, httplib::Response& res)

// The list and the settings as the page shows them.
BDX_HANDLER(handleStatus);

// Tasks: adding and commands.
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

// The browser extension's hand-over of the browser's downloads.
BDX_HANDLER(handleTakeover);
BDX_HANDLER(handleTakeoverCommit);
BDX_HANDLER(handleTakeoverDrop);

// Tasks: their files and links.
BDX_HANDLER(handleRename);
BDX_HANDLER(handleChangeURL);
BDX_HANDLER(handleRemoveFiles);
BDX_HANDLER(handleRecheck);
BDX_HANDLER(handleMoveTo);
BDX_HANDLER(handleClipSeed);

// Torrent tasks: properties and the user's choices.
BDX_HANDLER(handleBTFiles);
BDX_HANDLER(handleBTSetFiles);
BDX_HANDLER(handleBTPeers);
BDX_HANDLER(handleBTTrackers);
BDX_HANDLER(handleBTInfo);
BDX_HANDLER(handleBTSequential);
BDX_HANDLER(handleBTAddTrackers);

// Settings.
BDX_HANDLER(handleSettings);

// Tools: the desktop, digests, notices.
BDX_HANDLER(handleOpenFolder);
BDX_HANDLER(handleOpenFile);
BDX_HANDLER(handleDefender);
BDX_HANDLER(handleHash);
BDX_HANDLER(handleOpenLog);
BDX_HANDLER(handleLicenses);
BDX_HANDLER(handleOpenSite);
BDX_HANDLER(handlePickFolder);
BDX_HANDLER(handleSetDefault);
BDX_HANDLER(handleOpenBrowser);

// Other starts of the program.
BDX_HANDLER(handleShow);
BDX_HANDLER(handleQuit);

// Pairing of Firefox extensions.
BDX_HANDLER(handlePair);
BDX_HANDLER(handlePairings);
BDX_HANDLER(handlePairApprove);
BDX_HANDLER(handlePairRefuse);
BDX_HANDLER(handlePairRevoke);

#undef BDX_HANDLER

}  // namespace bdx
