// Operations on a task's own files and link: rename, move, change of link,
// link check, and removal together with the files.
//
// Each of them first waits until no run of the task is active (a pause returns
// before the run's threads have ended), holding the task's run lock for the
// file work so no new run starts under it; the task's data lock is taken only
// for short reads and writes, so the status view never waits for a slow copy.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "engine/download_folder.h"
#include "engine/filename.h"
#include "base/human_size.h"
#include "engine/manager.h"
#include "engine/move_file.h"
#include "engine/own_files.h"
#include "base/strutil.h"
#include "base/url.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoTask = "任务不存在";
constexpr const char* kNameTaken = "目标文件夹里已有同名文件";
constexpr const char* kNameHasFolder = "文件名里不能有 / 或 \\：改名只改名字，要换文件夹请用「移动到…」";

bool busy(const taskData& d) { return d.Status == status::Downloading || d.Status == status::Retrying; }

// Waits until no run of the task is active and takes its run lock. `check`
// runs under the task's lock before and after; a refusal it returns ends the
// wait at once, so a task that is (again) transferring is refused rather than
// waited for.
template <class Check>
Error lockIdleRun(const TaskPtr& t, std::unique_lock<std::mutex>& run, Check check) {
  using namespace std::chrono_literals;
  for (;;) {
    {
      std::lock_guard lk(t->mu);
      if (Error e = check(*t)) return e;
    }
    std::unique_lock r(t->runMu, std::try_to_lock);
    if (r.owns_lock()) {
      std::lock_guard lk(t->mu);
      if (Error e = check(*t)) return e;
      run = std::move(r);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

Error Manager::Rename(const std::string& id, const std::string& newName) {
  TaskPtr t = getTask(id);
  if (!t) return kNoTask;
  const std::string name = fitFilename(sanitizeFilename(trim(newName)));
  if (name.empty()) return "文件名不合法";
  // A path is not a name: taking its last part would quietly rename the file
  // to something the user did not type.
  if (trim(newName).find_first_of("/\\") != std::string::npos) return kNameHasFolder;

  std::unique_lock<std::mutex> run;
  if (Error e = lockIdleRun(t, run, [](const Task& x) -> Error {
        if (x.data.isBT()) return "BT 任务的名字由种子决定，不能改名";
        if (busy(x.data)) return "正在下载中，请先暂停再改名";
        return std::nullopt;
      }))
    return e;

  const taskData d = t->snapshot();
  if (name == d.Filename) return std::nullopt;
  const std::string target = joinPath(d.Dir, name);
  if (pathTaken(target) || pathTaken(target + kPartSuffix) || store_.nameUsedByOther(t, d.Dir, name))
    return kNameTaken;

  // Only the task's own file moves: the finished file, or the partial file of
  // an unfinished task. Whatever else has the old name stays as it is.
  std::string moved;
  if (const std::string own = ownFileOf(d); !own.empty()) {
    const std::string to = d.Status == status::Done ? target : target + kPartSuffix;
    std::string err;
    // Never over a file that appeared since the check above.
    if (platform::renameNoReplace(own, to, err) != platform::RenameResult::Ok) return err;
    moved = to;
  }
  {
    std::lock_guard lk(t->mu);
    t->data.Filename = name;
    // A rename moves a change time on; an older record learns the identity.
    if (!moved.empty()) t->data.FileID = platform::fileIdentity(moved);
  }
  save();
  return std::nullopt;
}

Error Manager::MoveTo(const std::string& id, const std::string& folder) {
  TaskPtr t = getTask(id);
  if (!t) return kNoTask;
  std::error_code ec;
  fs::path abs = fs::absolute(platform::pathFromUtf8(folder), ec);
  if (ec) return "abs " + folder + ": " + ec.message();
  const std::string target = cleanDir(platform::pathToUtf8(abs));
  if (!fs::is_directory(platform::pathFromUtf8(target), ec)) return "目标文件夹不存在";
  if (auto why = downloadFolderRefusal(target)) return why;

  std::unique_lock<std::mutex> run;
  if (Error e = lockIdleRun(t, run, [](const Task& x) -> Error {
        if (x.data.isBT()) return "BT 任务的文件位置由 BT 引擎管理，不能移动";
        if (busy(x.data)) return "正在下载中，请先暂停再移动";
        return std::nullopt;
      }))
    return e;

  const taskData d = t->snapshot();
  if (target == cleanDir(d.Dir)) return std::nullopt;

  std::string moved;  // where the task's file is now, when it moved one
  if (!d.Filename.empty()) {
    const std::string dst = joinPath(target, d.Filename);
    if (pathTaken(dst) || pathTaken(dst + kPartSuffix) || store_.nameUsedByOther(t, target, d.Filename))
      return kNameTaken;
    // Only the task's own file moves, as in Rename.
    if (const std::string own = ownFileOf(d); !own.empty()) {
      moved = d.Status == status::Done ? dst : dst + kPartSuffix;
      if (auto err = moveFile(own, moved)) return err;
    }
  }
  {
    std::lock_guard lk(t->mu);
    t->data.Dir = target;
    // A move to another volume makes a new file (and an older record learns
    // its file's identity here).
    if (!moved.empty()) t->data.FileID = platform::fileIdentity(moved);
  }
  save();
  return std::nullopt;
}

Error Manager::ChangeURL(const std::string& id, const std::string& rawLink) {
  const std::string link = trim(rawLink);
  if (link.size() > kMaxLinkBytes) return kLinkTooLong;
  auto u = parseURL(link);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "ftp" && u->scheme != "ftps") ||
      u->host.empty())
    return "链接不合法，需要 http、https、ftp 或 ftps 地址";
  TaskPtr t = getTask(id);
  if (!t) return kNoTask;

  std::unique_lock<std::mutex> run;
  if (Error e = lockIdleRun(t, run, [](const Task& x) -> Error {
        if (x.data.isBT()) return "BT 任务不能更改链接";
        if (busy(x.data)) return "正在下载中，请先暂停再更改链接";
        return std::nullopt;
      }))
    return e;

  // The old progress belongs to the old link; the finished file, if any, stays.
  const std::string part = ownPartialOf(t->snapshot());
  {
    std::lock_guard lk(t->mu);
    if (t->data.Status != status::Done) t->data.FileID.clear();
    // The browser's cookies belong to the old link's host: a link to another
    // host never gets them.
    if (auto old = parseURL(t->data.URL); !old || toLower(old->hostname()) != toLower(u->hostname()))
      t->data.Cookie.clear();
    // The link the browser started from led to the old link, not to this one.
    t->data.SourceURL.clear();
    t->data.SourceCookie.clear();
    t->data.SourceReferer.clear();
    t->data.URL = link;
    t->data.Err.clear();
    t->data.Retries = 0;
    t->data.Segments.clear();
    t->data.Total = -1;
    t->data.Probed = false;
    // Whatever was found about the old link's file is not about the new one.
    t->data.Check.clear();
    t->data.Notice.clear();
  }
  if (!part.empty()) {
    std::string err;
    platform::removeFile(part, err);
  }
  if (Error e = runners_.http ? runners_.http->probe(shutdown_.get_token(), t) : Error("HTTP 下载不可用")) {
    std::lock_guard lk(t->mu);
    t->data.Err = "新链接探测失败：" + *e;
  }
  {
    std::lock_guard lk(t->mu);
    if (t->data.Status != status::Done) t->data.Status = status::Paused;
  }
  save();
  return std::nullopt;
}

Result<std::string> Manager::Recheck(const std::string& id) {
  TaskPtr t = getTask(id);
  if (!t) return {"", kNoTask};

  std::unique_lock<std::mutex> run;
  if (Error e = lockIdleRun(t, run, [](const Task& x) -> Error {
        if (x.data.isBT()) return "BT 任务没有可检查的链接";
        if (busy(x.data)) return "正在下载中，不用检查";
        return std::nullopt;
      }))
    return {"", e};

  int64_t downloaded;
  {
    std::lock_guard lk(t->mu);
    downloaded = t->downloadedLocked();
  }

  if (downloaded != 0) {
    // Progress exists: only compare sizes, changing nothing.
    if (!runners_.http) return {"", "链接不可达：HTTP 下载不可用"};
    Result<int64_t> size = runners_.http->remoteSize(shutdown_.get_token(), t->snapshot());
    if (!size.ok()) return {"", "链接不可达：" + *size.err};
    const int64_t remote = size.value;
    int64_t total;
    {
      std::lock_guard lk(t->mu);
      total = t->data.Total;
    }
    if (remote <= 0 || total <= 0 || remote == total) return {"链接正常，文件大小没有变化。", std::nullopt};
    return {"链接可达，但服务器上的文件大小已变化（原来 " + humanSize(total) + "，现在 " + humanSize(remote) +
                "）。已下载的部分可能对不上，建议删掉这个任务重新添加。",
            std::nullopt};
  }

  if (!runners_.http) return {"", "链接不可达：HTTP 下载不可用"};
  if (Error e = runners_.http->probe(shutdown_.get_token(), t)) return {"", "链接不可达：" + *e};
  bool recovered = false;
  int64_t total;
  {
    std::lock_guard lk(t->mu);
    if (t->data.Status == status::Failed) {
      recovered = true;
      t->data.Err.clear();
      t->data.Retries = 0;
      t->data.Status = status::Paused;
    }
    total = t->data.Total;
  }
  save();
  if (recovered) return {"链接已恢复，任务已回到已暂停状态，可以继续下载。", std::nullopt};
  return {"链接正常，文件大小 " + humanSize(total) + "。", std::nullopt};
}

// Deletes a torrent's files under its root, then the folders there that are
// left empty. Only regular files are deleted, never through a link (a link in
// place of one of the torrent's folders could lead anywhere), and never a
// folder that still holds anything: what the user put there stays.
static void removeTorrentContent(const TorrentContent& c) {
  const fs::path root = platform::pathFromUtf8(c.root);
  std::error_code ec;
  auto isType = [&](const fs::path& p, fs::file_type type) { return fs::symlink_status(p, ec).type() == type; };
  std::set<fs::path> dirs;
  for (const auto& rel : c.files) {
    if (rel.empty()) {  // the root is the file
      if (isType(root, fs::file_type::regular)) fs::remove(root, ec);
      continue;
    }
    const fs::path r = platform::pathFromUtf8(rel);
    if (r.has_root_path()) continue;
    fs::path at = root;
    bool inside = isType(root, fs::file_type::directory);
    std::vector<fs::path> chain;
    for (auto it = r.begin(); inside && it != r.end(); ++it) {
      if (*it == ".." || *it == "." || it->empty()) inside = false;
      at /= *it;
      if (std::next(it) != r.end()) {
        inside = inside && isType(at, fs::file_type::directory);
        chain.push_back(at);
      }
    }
    if (!inside) continue;
    if (isType(at, fs::file_type::regular)) fs::remove(at, ec);
    dirs.insert(chain.begin(), chain.end());
  }
  // Deepest first: a folder empties once the folders inside it are gone.
  std::vector<fs::path> order(dirs.begin(), dirs.end());
  order.push_back(root);
  std::stable_sort(order.begin(), order.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& d : order)
    if (isType(d, fs::file_type::directory) && fs::is_empty(d, ec)) fs::remove(d, ec);
  // The engine's part file: a torrent still in the client has the engine delete
  // it as it leaves; one no longer there left it behind.
  if (!c.partFile.empty()) {
    const fs::path part = platform::pathFromUtf8(c.partFile);
    if (isType(part, fs::file_type::regular)) fs::remove(part, ec);
  }
}

// Read while the torrent and its stored metadata are still at hand: the
// removal lets go of both.
std::optional<TorrentContent> Manager::contentBeforeRemoval(const TaskPtr& t) {
  if (!t->snapshot().isBT() || !runners_.torrent) return std::nullopt;
  return runners_.torrent->contentForRemoval(t);
}

void Manager::RemoveWithFiles(const std::string& id) {
  TaskPtr t = getTask(id);
  if (!t) return;
  std::optional<TorrentContent> content = contentBeforeRemoval(t);
  Remove(id);
  deleteRemovedFiles(t, content);
}

void Manager::RemoveWithFilesMany(const std::vector<std::string>& ids) {
  std::vector<std::pair<TaskPtr, std::optional<TorrentContent>>> removed;
  for (const auto& id : ids) {
    TaskPtr t = getTask(id);
    if (!t) continue;
    std::optional<TorrentContent> content = contentBeforeRemoval(t);
    if (detachNoSave(id)) removed.emplace_back(std::move(t), std::move(content));
  }
  save();
  pump();
  for (const auto& [t, content] : removed) deleteRemovedFiles(t, content);
}

void Manager::deleteRemovedFiles(const TaskPtr& t, const std::optional<TorrentContent>& content) {
  // The run that the removal cancelled may still be ending, and a run that had
  // just finished renames its partial file to the final name: delete only
  // after it is gone, by the name it left.
  std::lock_guard run(t->runMu);
  const taskData d = t->snapshot();
  if (d.isBT()) {
    if (content) removeTorrentContent(*content);
    return;
  }
  // The finished file it completed or, unfinished, its partial file (which
  // Remove deleted already unless a run was just ending); nothing that only
  // has the same name.
  if (const std::string own = ownFileOf(d); !own.empty()) {
    std::string err;
    platform::removeFile(own, err);
  }
}

}  // namespace bdx
