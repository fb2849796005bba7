// Helpers of torrent intake that the runner and the seed re-attacher share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/task.h"

namespace bdx {

// "magnet:?xt=urn:btih:<hash>&dn=<escaped name>", the link of a task from a .torrent file.
std::string btURLFor(const std::string& infoHash, const std::string& filename);

// Where a task's stored .torrent file lives, or empty when the recorded name is
// not one plain file name.
std::string storedTorrentPath(const std::string& stateDir, const std::string& torrentFile);

// The bytes of a stored .torrent file by its name; nothing when it cannot be read.
std::optional<std::string> readStoredTorrent(const std::string& stateDir, const std::string& name);

// The name of a task's stored metadata inside the torrents folder: its
// .torrent file, or for a magnet task the copy of the metadata kept once it
// arrived ("<info hash>.magnet.torrent"). Empty when there is none to name.
std::string storedMetadataName(const taskData& d);

class BTDescription;

// A task's torrent description, built from its stored .torrent file or from its
// magnet link with the public trackers as one more tier. On failure `failure`
// holds the task's message and `description` is empty.
struct BTDescribed {
  std::shared_ptr<const BTDescription> description;
  std::string failure;
};
BTDescribed describeBTTask(const std::string& stateDir, const taskData& d);

}  // namespace bdx
