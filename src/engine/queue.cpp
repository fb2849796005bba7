// Adding tasks and the commands on them; the scheduler starts what they queue.
#include <algorithm>

#include "engine/filename.h"
#include "engine/manager.h"
#include "engine/own_files.h"
#include "base/strutil.h"
#include "base/url.h"
#include "base/link_display.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

std::string Manager::newID() { return newTaskID(); }

// Builds the task and appends it to the store but neither saves nor pumps, so callers can batch
// those. Magnets go to the torrent runner instead, which registers and saves them itself, and they
// refuse a checksum.
Result<TaskPtr> Manager::addTaskNoSave(const std::string& rawLink, const std::string& filename, int64_t conns,
                                       const BrowserContext& ctx, const std::string& dir,
                                       const std::string& checksum) {
  std::string link = trim(rawLink);
  // Measured after trimming, so surrounding whitespace does not count toward kMaxLinkBytes.
  if (link.size() > kMaxLinkBytes) return {nullptr, kLinkTooLong};
  if (startsWithFold(link, "magnet:")) {
    // A torrent checks every piece against its own hashes.
    if (!checksum.empty()) return {nullptr, "磁力链接不需要校验值（BT 下载会逐块校验）"};
    return addMagnet(link, dir);
  }
  auto r = newHttpTask(link, filename, conns, ctx, dir);
  if (r.ok()) {
    r.value->data.Checksum = checksum;  // not shared with anyone yet
    store_.append(r.value);
  }
  return r;
}

// Only http, https, ftp and ftps links pass, and the refusal message shows the link with its
// password removed. The task returned is Queued but not yet in the store.
Result<TaskPtr> Manager::newHttpTask(const std::string& rawLink, const std::string& filename, int64_t conns,
                                     const BrowserContext& ctx, const std::string& dir) {
  std::string link = trim(rawLink);
  if (link.size() > kMaxLinkBytes) return {nullptr, kLinkTooLong};
  auto u = parseURL(link);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "ftp" && u->scheme != "ftps"))
    return {nullptr, "不支持的链接: " + linkWithoutPassword(link)};
  taskData d;
  d.ID = newID();
  d.URL = link;
  d.Filename = sanitizeFilename(filename);
  d.Cookie = ctx.cookie;
  d.Referer = ctx.referer;
  d.UserAgent = ctx.userAgent;
  if (!ctx.filename.empty()) d.BrowserFilename = sanitizeFilename(ctx.filename);
  // A source that is the link itself gives nothing to renew.
  if (!ctx.sourceURL.empty() && ctx.sourceURL != link) {
    d.SourceURL = ctx.sourceURL;
    d.SourceCookie = ctx.sourceCookie;
    d.SourceReferer = ctx.sourceReferer;
  }
  d.Total = -1;
  d.Status = status::Queued;
  d.Priority = defaultPriority();
  d.CreatedAt = unixNow();
  // One settings copy supplies both the connection default and the folder.
  const Settings s = settings_.get();
  // Out-of-range counts fall back to the default: 0, a negative number or anything above kMaxConns
  // gets DefaultConns, while 1 to kMaxConns is kept.
  d.Conns = (conns <= 0 || conns > kMaxConns) ? s.DefaultConns : conns;
  d.Dir = dir.empty() ? s.DownloadDir : dir;
  return {std::make_shared<Task>(std::move(d)), std::nullopt};
}

Result<TaskPtr> Manager::addMagnet(const std::string& link, const std::string& dir) {
  if (!runners_.torrent) return {nullptr, "BT 引擎不可用"};
  return runners_.torrent->addMagnet(link, dir);
}

Result<TaskPtr> Manager::AddTorrentData(const std::string& bytes, const std::string& dir) {
  if (!runners_.torrent) return {nullptr, "BT 引擎不可用"};
  return runners_.torrent->addTorrentData(bytes, dir);
}

Result<TaskPtr> Manager::AddTask(const std::string& link, const std::string& filename, int64_t conns) {
  // A magnet is handed straight to the torrent runner with no save or pump here, since its intake
  // does both. HTTP links get the save and pump below only on success.
  if (startsWithFold(trim(link), "magnet:")) return addMagnet(trim(link));
  auto r = addTaskNoSave(link, filename, conns);
  if (r.ok()) {
    save();
    pump();
  }
  return r;
}

Manager::AddManyResult Manager::AddTasks(const std::vector<std::string>& links, const std::string& filename,
                                         int64_t conns) {
  return AddTasks(links, filename, conns, BrowserContext{});
}

Manager::AddManyResult Manager::AddTasks(const std::vector<std::string>& links, const std::string& filename,
                                         int64_t conns, const BrowserContext& given) {
  return AddTasks(links, filename, conns, given, "");
}

Manager::AddManyResult Manager::AddTasks(const std::vector<std::string>& links, const std::string& filename,
                                         int64_t conns, const BrowserContext& given, const std::string& dir,
                                         const std::string& checksum) {
  // The browser's name is the name of one download, like `filename`.
  BrowserContext ctx = given;
  // With two links and a browser name, neither link gets that name, because it belongs to one
  // download only.
  if (links.size() != 1) ctx.filename.clear();
  AddManyResult res;
  bool httpAdded = false;
  for (const auto& link : links) {
    // Magnet intake registers, saves and schedules by itself.
    bool magnet = startsWithFold(trim(link), "magnet:") && checksum.empty();
    auto r = magnet ? addMagnet(trim(link), dir) : addTaskNoSave(link, filename, conns, ctx, dir, checksum);
    if (r.ok()) {
      ++res.added;
      if (!magnet) httpAdded = true;
    } else {
      // firstError is the earliest refusal; failures keeps each one with its link as given,
      // untrimmed.
      if (res.firstError.empty()) res.firstError = *r.err;
      res.failures.emplace_back(link, *r.err);
    }
  }
  // When every link was a magnet or was refused, nothing is saved or pumped here.
  if (httpAdded) {
    save();
    pump();
  }
  return res;
}

// Reads the status and cancel handle under the task lock, then signals the stop after releasing
// it. Downloading, Queued and Retrying become Paused, but only Downloading and Retrying have a run
// to cancel. Any other status is left untouched and the result is false.
bool Manager::pauseNoSave(const TaskPtr& t) {
  std::optional<std::stop_source> cancel;
  TaskStatus old = TaskStatus::Unknown;
  {
    std::lock_guard lk(t->mu);
    old = t->data.Status;
    cancel = t->cancel;
    if (old == status::Downloading || old == status::Queued || old == status::Retrying)
      t->data.Status = status::Paused;
  }
  if ((old == status::Downloading || old == status::Retrying) && cancel) cancel->request_stop();
  return old == status::Downloading || old == status::Queued || old == status::Retrying;
}

void Manager::Pause(const std::string& id) {
  auto t = getTask(id);
  if (!t) return;
  pauseNoSave(t);
  save();
  pump();
}

bool Manager::resumeNoSave(const TaskPtr& t) {
  std::lock_guard lk(t->mu);
  // Only Paused or Failed tasks resume. Clearing Err and Retries gives a failed task a fresh retry
  // count when it is queued again.
  if (t->data.Status != status::Paused && t->data.Status != status::Failed) return false;
  t->data.Err.clear();
  t->data.Retries = 0;
  t->data.Status = status::Queued;
  return true;
}

void Manager::Resume(const std::string& id) {
  auto t = getTask(id);
  if (!t) return;
  resumeNoSave(t);
  save();
  pump();
}

// Takes the task out of the store before cancelling its run, telling its runner and deleting its
// own partial file. A finished task's file is left in place.
TaskPtr Manager::detachNoSave(const std::string& id) {
  TaskPtr t = store_.detach(id);
  if (!t) return nullptr;
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lk(t->mu);
    cancel = t->cancel;
  }
  if (cancel) cancel->request_stop();
  const taskData d = t->snapshot();
  // The runner is chosen from the snapshot; when there is none, nothing is told.
  if (TaskRunner* r = scheduler_.runnerFor(d)) r->removed(t);
  // Only the task's own partial file: a file that merely has its name stays.
  if (const std::string part = ownPartialOf(d); !part.empty()) {
    std::string err;
    platform::removeFile(part, err);
  }
  return t;
}

void Manager::Remove(const std::string& id) {
  if (!detachNoSave(id)) return;
  save();
  pump();
}

void Manager::SetPriority(const std::string& id, int64_t priority) {
  auto t = getTask(id);
  if (!t) return;
  {
    std::lock_guard lk(t->mu);
    // Priorities are kept within -1 to 1: 5 becomes 1 and -3 becomes -1.
    t->data.Priority = std::clamp<int64_t>(priority, -1, 1);
  }
  save();
  pump();
}

void Manager::StartAll() {
  for (const auto& t : tasksInOrder()) {
    std::lock_guard lk(t->mu);
    // Unlike Resume, only Paused tasks restart here; a Failed task keeps its error and retry
    // count.
    if (t->data.Status == status::Paused) t->data.Status = status::Queued;
  }
  save();
  pump();
}

void Manager::PauseAll() {
  // One save for the whole batch: with thousands of tasks a save per task
  // would take minutes, and the file must reflect the result on return.
  for (const auto& t : tasksInOrder()) pauseNoSave(t);
  save();
  pump();
}

void Manager::PauseMany(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto t = getTask(id)) pauseNoSave(t);
  save();
  pump();
}

void Manager::ResumeMany(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto t = getTask(id)) resumeNoSave(t);
  save();
  pump();
}

void Manager::RemoveMany(const std::vector<std::string>& ids) {
  for (const auto& id : ids) detachNoSave(id);
  save();
  pump();
}

void Manager::SetPriorityMany(const std::vector<std::string>& ids, int64_t priority) {
  for (const auto& id : ids) {
    if (auto t = getTask(id)) {
      std::lock_guard lk(t->mu);
      t->data.Priority = std::clamp<int64_t>(priority, -1, 1);
    }
  }
  save();
  pump();
}

void Manager::ClearCompleted() {
  std::vector<std::string> ids;
  // Ids are gathered under each task lock first. Detaching happens afterwards with no task lock
  // held, since it takes the store's lock, which ranks before a task's.
  for (const auto& t : tasksInOrder()) {
    std::lock_guard lk(t->mu);
    if (t->data.Status == status::Done) ids.push_back(t->data.ID);
  }
  bool any = false;
  // detachNoSave comes before ||, so every id is detached even after one has succeeded.
  for (const auto& id : ids) any = detachNoSave(id) != nullptr || any;
  if (any) {
    save();
    pump();
  }
}

}  // namespace bdx
