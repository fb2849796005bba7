// Operations on a task's own files and link: rename, move, change of link,
// link check, and removal together with the files.
//
// Each of them first waits until no run of the task is active (a pause returns
// before the run's threads have ended), holding the task's run lock for the
// file work so no new run starts under it; the task's data lock is taken only
// for short reads and writes, so the status view never waits for a slow copy.
#include <chrono>
#include <thread>

#include "engine/filename.h"
#include "engine/http_client.h"
#include "engine/human_size.h"
#include "engine/manager.h"
#include "engine/move_file.h"
#include "engine/net_errors.h"
#include "engine/strutil.h"
#include "engine/url.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoTask = "任务不存在";
constexpr const char* kNameTaken = "目标文件夹里已有同名文件";

bool busy(const taskData& d) { return d.Status == status::Downloading || d.Status == status::Retrying; }

// Anything at all at the path, a dangling link included.
bool pathTaken(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(platform::pathFromUtf8(p), ec).type() != fs::file_type::not_found;
}

bool fileExists(const std::string& p) {
  std::error_code ec;
  return fs::exists(platform::pathFromUtf8(p), ec);
}

// A folder as text without "." parts, ".." detours or a trailing separator.
std::string cleanDir(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return platform::pathToUtf8(n);
}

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

// Two tasks in one folder under one name would write into one partial file.
static bool nameUsedByOtherTask(Manager& m, const TaskPtr& self, const std::string& dir, const std::string& name) {
  const std::string want = cleanDir(platform::pathFromUtf8(dir));
  std::lock_guard lk(m.mu);
  for (const auto& [id, other] : m.tasks) {
    if (other == self) continue;
    std::lock_guard tl(other->mu);
    if (other->data.Filename == name && cleanDir(platform::pathFromUtf8(other->data.Dir)) == want) return true;
  }
  return false;
}

Error Manager::Rename(const std::string& id, const std::string& newName) {
  TaskPtr t = getTask(id);
  if (!t) return kNoTask;
  const std::string name = sanitizeFilename(trim(newName));
  if (name.empty()) return "文件名不合法";

  std::unique_lock<std::mutex> run;
  if (Error e = lockIdleRun(t, run, [](const Task& x) -> Error {
        if (x.data.isBT()) return "BT 任务的名字由种子决定，不能改名";
        if (busy(x.data)) return "正在下载中，请先暂停再改名";
        return std::nullopt;
      }))
    return e;

  std::string dir, old;
  {
    std::lock_guard lk(t->mu);
    dir = t->data.Dir;
    old = t->data.Filename;
  }
  if (name == old) return std::nullopt;
  const std::string target = joinPath(dir, name);
  if (pathTaken(target) || pathTaken(target + ".vtpart") || nameUsedByOtherTask(*this, t, dir, name))
    return kNameTaken;

  if (!old.empty()) {
    const std::string final = joinPath(dir, old);
    std::string err;
    // Never over a file that appeared since the check above.
    if (fileExists(final)) {
      if (platform::renameNoReplace(final, target, err) != platform::RenameResult::Ok) return err;
    } else if (fileExists(final + ".vtpart")) {
      if (platform::renameNoReplace(final + ".vtpart", target + ".vtpart", err) != platform::RenameResult::Ok)
        return err;
    }
  }
  {
    std::lock_guard lk(t->mu);
    t->data.Filename = name;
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
  const std::string target = cleanDir(abs);
  if (!fs::is_directory(platform::pathFromUtf8(target), ec)) return "目标文件夹不存在";

  std::unique_lock<std::mutex> run;
  if (Error e = lockIdleRun(t, run, [](const Task& x) -> Error {
        if (x.data.isBT()) return "BT 任务的文件位置由 BT 引擎管理，不能移动";
        if (busy(x.data)) return "正在下载中，请先暂停再移动";
        return std::nullopt;
      }))
    return e;

  std::string dir, name;
  {
    std::lock_guard lk(t->mu);
    dir = t->data.Dir;
    name = t->data.Filename;
  }
  if (target == cleanDir(platform::pathFromUtf8(dir))) return std::nullopt;

  if (!name.empty()) {
    const std::string dst = joinPath(target, name);
    if (pathTaken(dst) || pathTaken(dst + ".vtpart") || nameUsedByOtherTask(*this, t, target, name))
      return kNameTaken;
    const std::string final = joinPath(dir, name);
    if (fileExists(final)) {
      if (auto err = moveFile(final, dst)) return err;
    } else if (fileExists(final + ".vtpart")) {
      if (auto err = moveFile(final + ".vtpart", dst + ".vtpart")) return err;
    }
  }
  {
    std::lock_guard lk(t->mu);
    t->data.Dir = target;
  }
  save();
  return std::nullopt;
}

Error Manager::ChangeURL(const std::string& id, const std::string& rawLink) {
  const std::string link = trim(rawLink);
  auto u = parseURL(link);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return "链接不合法，需要 http/https 地址";
  TaskPtr t = getTask(id);
  if (!t) return kNoTask;

  std::unique_lock<std::mutex> run;
  if (Error e = lockIdleRun(t, run, [](const Task& x) -> Error {
        if (x.data.isBT()) return "BT 任务不能更改链接";
        if (busy(x.data)) return "正在下载中，请先暂停再更改链接";
        return std::nullopt;
      }))
    return e;

  std::string part;
  {
    std::lock_guard lk(t->mu);
    // A task without a name has no partial file of its own.
    if (!t->data.Filename.empty()) part = joinPath(t->data.Dir, t->data.Filename) + ".vtpart";
    t->data.URL = link;
    t->data.Err.clear();
    t->data.Retries = 0;
    t->data.Segments.clear();
    t->data.Total = -1;
    t->data.Probed = false;
  }
  // The old progress belongs to the old link; the finished file, if any, stays.
  if (!part.empty()) {
    std::error_code ec;
    fs::remove(platform::pathFromUtf8(part), ec);
  }
  if (Error e = probe(std::stop_token{}, t)) {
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
  std::string link;
  {
    std::lock_guard lk(t->mu);
    downloaded = t->downloadedLocked();
    link = t->data.URL;
  }

  if (downloaded != 0) {
    // Progress exists: only compare sizes, changing nothing.
    HttpGet req;
    req.url = effectiveURL(link);
    req.userAgent = userAgent();
    req.range = "0-0";
    int64_t seen = 0;
    HttpResult r = httpClient()->get(req, std::stop_token{}, [&](const HttpResponse&, const char*, size_t n) {
      seen += static_cast<int64_t>(n);
      return seen < 4096;
    });
    if (!r.error.empty()) return {"", "链接不可达：" + r.error};
    const HttpResponse& resp = r.response;
    if (resp.status != 200 && resp.status != 206) return {"", "链接不可达：" + httpStatusText(resp.status, resp.statusLine)};
    int64_t remote = contentRangeTotal(resp.header("content-range"));
    if (remote < 0 && resp.status == 200) remote = resp.contentLength;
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

  if (Error e = probe(std::stop_token{}, t)) return {"", "链接不可达：" + *e};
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

void Manager::RemoveWithFiles(const std::string& id) {
  TaskPtr t = getTask(id);
  if (!t) return;
  Remove(id);
  deleteRemovedFiles(t);
}

void Manager::RemoveWithFilesMany(const std::vector<std::string>& ids) {
  std::vector<TaskPtr> removed;
  for (const auto& id : ids)
    if (TaskPtr t = detachNoSave(id)) removed.push_back(std::move(t));
  save();
  pump();
  for (const auto& t : removed) deleteRemovedFiles(t);
}

void Manager::deleteRemovedFiles(const TaskPtr& t) {
  // The run that the removal cancelled may still be ending, and a run that had
  // just finished renames its partial file to the final name: delete only
  // after it is gone, by the name it left.
  std::lock_guard run(t->runMu);
  bool bt;
  std::string dir, name;
  int64_t total;
  {
    std::lock_guard lk(t->mu);
    bt = t->data.isBT();
    dir = t->data.Dir;
    name = t->data.Filename;
    total = t->data.Total;
  }
  // A magnet task whose metadata never arrived has written nothing; its name
  // is only the link's display name and may be a folder of the user's.
  if (bt && total < 0) return;
  // Without a name of its own the task has no content here; a name that
  // leads out of the folder (from a hand-edited state file, say) is not ours.
  if (!isPlainFilename(name)) return;
  const std::string path = joinPath(dir, name);
  std::error_code ec;
  fs::remove(platform::pathFromUtf8(path + ".vtpart"), ec);
  const fs::path p = platform::pathFromUtf8(path);
  if (bt) {
    fs::remove_all(p, ec);
  } else if (fs::symlink_status(p, ec).type() != fs::file_type::directory) {
    fs::remove(p, ec);
  }
}

}  // namespace bdx
