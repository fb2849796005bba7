#include "bt/bt_content.h"

#include <filesystem>

#include "bt/bt_engine.h"
#include "bt/bt_runner.h"
#include "bt/bt_intake.h"
#include "bt/bt_state.h"
#include "engine/filename.h"
#include "engine/own_files.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

void keepMagnetMetadata(const std::string& stateDir, const taskData& d, const BTHandle& h) {
  if (!d.TorrentFile.empty()) return;
  const std::string path = storedTorrentPath(stateDir, storedMetadataName(d));
  if (path.empty() || pathTaken(path)) return;
  auto info = btInfoSectionOf(h);
  if (!info) return;
  std::error_code ec;
  const fs::path dir = platform::pathFromUtf8(path).parent_path();
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  }
  // A metainfo file holding only the info dictionary.
  std::string err;
  platform::writeFileAtomically(path, path + ".tmp", "d4:info" + *info + "e", err, 0644);
}

std::optional<InfoDict> storedInfoOf(const std::string& stateDir, const taskData& d) {
  auto bytes = readStoredTorrent(stateDir, storedMetadataName(d));
  if (!bytes) return std::nullopt;
  auto mi = btLoadMetainfo(*bytes);
  if (!mi.ok()) return std::nullopt;
  auto info = btDecodeInfo(mi.value.info);
  if (!info.ok()) return std::nullopt;
  return info.value;
}

std::optional<TorrentContent> BtRunner::contentForRemoval(const TaskPtr& t) {
  const taskData d = t->snapshot();
  // A torrent finished before roots were recorded lies under its name; an
  // unfinished one of that age may have met a file of the user's under that
  // name, so nothing counts as its content.
  const std::string root = !d.BTRoot.empty() ? d.BTRoot : d.Status == status::Done ? d.Filename : "";
  if (!isPlainFilename(root)) return std::nullopt;
  std::optional<InfoDict> info;
  std::string partFile;
  if (auto h = btHandleOf(t)) {
    info = btInfoOf(*h);
    partFile = btPartFileName(*h);
    btDiscardPartFileOnDrop(*h);
  }
  if (!info) info = storedInfoOf(parts_.stateDir, d);
  if (!info) return std::nullopt;
  if (partFile.empty())
    if (auto bytes = readStoredTorrent(parts_.stateDir, storedMetadataName(d))) partFile = btPartFileName(*bytes);
  return TorrentContent{joinPath(d.Dir, root), info->filePaths, partFile.empty() ? "" : joinPath(d.Dir, partFile)};
}

}  // namespace bdx
