// Torrent intake: magnet links and .torrent bytes become queued tasks, with
// duplicate detection by info hash and a stored copy of every .torrent file.
#include "bt/bt_intake.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bt/bt_runner.h"
#include "engine/scheduler.h"
#include "engine/settings_box.h"
#include "engine/state_saver.h"
#include "engine/task_store.h"
#include "engine/filename.h"
#include "base/strutil.h"
#include "base/url.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

// Returned by both intake paths and by registerTask when a task with the same info hash is already
// in the store.
static const char* kDuplicate = "该种子任务已存在";

// The name is escaped so that an '&' or '#' inside it cannot end the dn parameter early.
std::string btURLFor(const std::string& infoHash, const std::string& filename) {
  return "magnet:?xt=urn:btih:" + infoHash + "&dn=" + queryEscape(filename);
}

std::string storedTorrentPath(const std::string& stateDir, const std::string& torrentFile) {
  // The name is always "<info hash>.torrent"; anything that is not one plain
  // file name (a damaged or edited state file) never leads out of the folder.
  if (torrentFile.empty() || sanitizeFilename(torrentFile) != torrentFile) return "";
  // The path is built as stateDir/torrents/<name> through the platform path type, so UTF-8 names
  // survive on every platform.
  return platform::pathToUtf8(platform::pathFromUtf8(stateDir) / "torrents" / platform::pathFromUtf8(torrentFile));
}

// Returns nothing when the name is rejected, the file cannot be opened or a read fails. An empty
// file gives an empty string, not nothing.
std::optional<std::string> readStoredTorrent(const std::string& stateDir, const std::string& name) {
  const std::string path = storedTorrentPath(stateDir, name);
  if (path.empty()) return std::nullopt;
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // Only a stream error counts as failure. Copying an empty file sets failbit on buf, not on in.
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// Returns empty for a magnet task whose hash is unknown; storedTorrentPath then turns that into an
// empty path.
std::string storedMetadataName(const taskData& d) {
  if (!d.TorrentFile.empty()) return d.TorrentFile;
  return d.InfoHash.empty() ? "" : d.InfoHash + ".magnet.torrent";
}

Error BtRunner::registerTask(const TaskPtr& t, const std::string& dir) {
  std::string hash;
  {
    std::lock_guard tl(t->mu);
    hash = t->data.InfoHash;
    // An empty dir means the download folder from the settings as they are now.
    t->data.Dir = dir.empty() ? parts_.settings.get().DownloadDir : dir;
  }
  // The store checks for the hash and appends in one call. On a duplicate, nothing is saved or
  // pumped.
  if (!parts_.store.appendUniqueTorrent(t, hash)) return kDuplicate;
  parts_.saver.save();
  parts_.scheduler.pump();
  return std::nullopt;
}

static taskData newBTTask(const Settings& s, const std::string& infoHash, const std::string& filename) {
  taskData d;
  d.ID = newTaskID();
  d.Kind = TaskKind::BT;
  d.InfoHash = infoHash;
  d.Filename = filename;
  d.Status = status::Queued;
  // For example, a DefaultPriority of 5 becomes 1 and -3 becomes -1.
  d.Priority = std::clamp<int64_t>(s.DefaultPriority, -1, 1);
  d.CreatedAt = unixNow();
  // The user chooses the files once they are known; nothing is fetched before.
  d.PickFiles = s.BTPickFiles;
  return d;
}

Result<TaskPtr> BtRunner::addMagnet(const std::string& link, const std::string& dir) {
  if (link.size() > kMaxLinkBytes) return {nullptr, kLinkTooLong};
  auto mg = btParseMagnet(link);
  if (!mg.ok()) return {nullptr, "磁力链接无效: " + *mg.err};
  // Both intake paths key tasks by lowercase hex, so a magnet link and a .torrent of the same
  // torrent are caught as duplicates.
  const std::string hash = hexLower(mg.value.infoHash);
  std::lock_guard intake(intakeMu_);
  if (parts_.store.findTorrent(hash)) return {nullptr, kDuplicate};
  std::string name = sanitizeFilename(mg.value.name);
  // The fallback name uses the first 8 hex digits of the hash, e.g. "磁力任务-3f2a9c1b".
  if (name.empty()) name = "磁力任务-" + hash.substr(0, 8);
  taskData d = newBTTask(parts_.settings.get(), hash, name);
  d.URL = link;
  d.Magnet = link;
  // The size stays unknown (-1) until the metadata arrives; the run then sets it from the files
  // the user wants.
  d.Total = -1;
  auto t = std::make_shared<Task>(std::move(d));
  if (auto e = registerTask(t, dir)) return {nullptr, e};
  return {t, std::nullopt};
}

// Steps run in this order: parse the metainfo, decode its info dict, hash it, check for a
// duplicate, store the bytes, then register. A failure at any step leaves no task behind.
Result<TaskPtr> BtRunner::addTorrentData(const std::string& bytes, const std::string& dir) {
  auto mi = btLoadMetainfo(bytes);
  if (!mi.ok()) return {nullptr, "种子文件无效: " + *mi.err};
  auto info = btDecodeInfo(mi.value.info);
  if (!info.ok()) return {nullptr, "种子文件无效: " + *info.err};
  // The info hash is the SHA-1 of the raw info bytes exactly as they appear in the file.
  const std::string hash = hexLower(platform::sha1(mi.value.info));

  std::lock_guard intake(intakeMu_);
  if (parts_.store.findTorrent(hash)) return {nullptr, kDuplicate};

  const std::string& stateDir = parts_.stateDir;
  fs::path kept = platform::pathFromUtf8(stateDir) / "torrents";
  std::error_code ec;
  // The folder is created only when missing, and its mode is then set to 0755. Only a failed
  // creation is reported.
  if (!fs::is_directory(kept, ec)) {
    ec.clear();
    fs::create_directories(kept, ec);
    if (ec) return {nullptr, "mkdir " + platform::pathToUtf8(kept) + ": " + platform::errnoText(ec.value())};
    fs::permissions(kept, fs::perms(0755), fs::perm_options::replace, ec);
  }
  const std::string file = hash + ".torrent";
  const std::string path = storedTorrentPath(stateDir, file);
  std::string err;
  // The bytes are first written to "<path>.tmp" and then put in place. A failed write returns its
  // message and creates no task.
  if (!platform::writeFileAtomically(path, path + ".tmp", bytes, err, 0644)) return {nullptr, err};

  std::string name = sanitizeFilename(info.value.torrentName());
  if (name.empty()) name = "种子任务-" + hash.substr(0, 8);
  taskData d = newBTTask(parts_.settings.get(), hash, name);
  // A .torrent task gets a magnet-style URL built from its hash and name, since it has no link of
  // its own.
  d.URL = btURLFor(hash, name);
  d.TorrentFile = file;
  d.Total = info.value.total();
  auto t = std::make_shared<Task>(std::move(d));
  if (auto e = registerTask(t, dir)) return {nullptr, e};
  return {t, std::nullopt};
}

}  // namespace bdx
