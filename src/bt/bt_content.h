// A torrent task's content on disk: the root it is placed under, the copy of a
// magnet link's metadata, and what removing the task with its files deletes.
#pragma once

#include <optional>
#include <string>

#include "engine/task.h"

namespace bdx {
struct BTHandle;
}

namespace bdx {

// Keeps the metadata of a magnet task, once it has arrived, in the torrents
// folder of the state folder (storedMetadataName), so the files it names can
// be found again after the torrent has left the client. Errors are ignored.
void keepMagnetMetadata(const std::string& stateDir, const taskData& d, const BTHandle& h);

struct InfoDict;
// The info of a task's stored metadata; nothing when none is stored or readable.
std::optional<InfoDict> storedInfoOf(const std::string& stateDir, const taskData& d);

}  // namespace bdx
