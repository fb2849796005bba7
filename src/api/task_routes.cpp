// Routes that create tasks and act on them.
#include <thread>

#include "api/api.h"
#include "api/context_reader.h"
#include "api/desktop_port.h"
#include "api/process_values.h"
#include "base/strutil.h"
#include "engine/checksum.h"

namespace bdx {

namespace {

// urls holds one or more links separated by newlines; filename and checksum only apply when there
// is exactly one link.
struct addReq {
  std::string urls;
  std::string filename;
  int64_t conns = 0;
  // The folder for these tasks; empty for the download folder.
  std::string dir;
  // The digest the file must have ("sha256:…", or hex alone), for one link.
  std::string checksum;
  // What the browser extension knows about the download (all keys optional).
  BrowserContext context;
  void read(FieldReader& r) {
    r.str("urls", urls);
    r.str("filename", filename);
    r.i64("conns", conns);
    r.str("dir", dir);
    r.str("checksum", checksum);
    readBrowserContext(r, context);
  }
};

// data is the torrent file's bytes in base64; dir works as it does in addReq.
struct addTorrentReq {
  std::string name;
  std::string data;
  std::string dir;
  void read(FieldReader& r) {
    r.str("name", name);
    r.str("data", data);
    r.str("dir", dir);
  }
};

// Adds the priority to the shared id-or-list request, applying one value to every task named.
struct priorityReq : tasksReq {
  int64_t priority = 0;
  void read(FieldReader& r) {
    tasksReq::read(r);
    r.i64("priority", priority);
  }
};

struct piecesReq {
  std::string id;
  int64_t n = 0;
  void read(FieldReader& r) {
    r.str("id", id);
    r.i64("n", n);
  }
};

void ok(httplib::Response& res) { writeJSON(res, ojson{{"ok", true}}); }

// The show hook runs on a detached thread so the HTTP reply is not held back by the window. The
// lambda captures its own copy of the hook.
void showWindowSoon() {
  if (desktopPort().show) std::thread([hook = desktopPort().show] { hook(); }).detach();
}

}  // namespace

// Every check runs before AddTasks, so a bad body, context, folder or checksum adds nothing.
void handleAdd(Manager& m, const httplib::Request& req, httplib::Response& res) {
  addReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  std::vector<std::string> links;
  // Lines are trimmed and blank ones dropped: "a\n\n b \n" gives ["a", "b"].
  for (const auto& piece : split(in.urls, '\n')) {
    std::string l = trim(piece);
    if (!l.empty()) links.push_back(std::move(l));
  }
  if (links.empty()) return httpError(res, 400, "no urls");
  auto ctx = checkBrowserContext(std::move(in.context));
  if (!ctx.ok()) return httpError(res, 400, *ctx.err);
  const std::string dir = trim(in.dir);
  // An empty dir means the download folder. A named one must exist or be created before any task
  // points at it.
  if (!dir.empty())
    if (Error e = Manager::PrepareFolder(dir)) return httpError(res, 400, "保存位置不能用：" + *e);
  auto sum = parseChecksum(in.checksum);
  if (!sum.ok()) return httpError(res, 400, *sum.err);
  // A checksum is one file's: given with several links it would be wrong
  // for all but one of them.
  if (sum.value && links.size() > 1) return httpError(res, 400, "校验值只能用于单个链接");
  // With several links the filename is dropped, since one name cannot fit them all.
  auto r = m.AddTasks(links, links.size() == 1 ? in.filename : "", in.conns, ctx.value, dir,
                      sum.value ? checksumText(*sum.value) : "");
  // The window is shown only when at least one task was added.
  if (r.added > 0) showWindowSoon();
  ojson out = ojson::object();
  out["added"] = r.added;
  out["error"] = r.firstError;
  // Every refused line with its reason, so the page can name them all.
  ojson failed = ojson::array();
  for (const auto& [link, msg] : r.failures) failed.push_back(ojson{{"error", msg}, {"url", link}});
  out["failed"] = failed;
  writeJSON(res, out);
}

void handleAddTorrent(Manager& m, const httplib::Request& req, httplib::Response& res) {
  addTorrentReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  // The data is trimmed before decoding, and undecodable or empty data is refused.
  auto bytes = base64Decode(trim(in.data));
  if (!bytes || bytes->empty()) return httpError(res, 400, "种子文件数据无效");
  // The cap applies to the decoded bytes: 16 × 1024 × 1024 = 16,777,216.
  if (bytes->size() > 16u * 1024 * 1024) return httpError(res, 400, "种子文件过大");
  const std::string dir = trim(in.dir);
  if (!dir.empty())
    if (Error e = Manager::PrepareFolder(dir)) return httpError(res, 400, "保存位置不能用：" + *e);
  auto r = m.AddTorrentData(*bytes, dir);
  if (!r.ok()) return httpError(res, 400, *r.err);
  showWindowSoon();
  writeJSON(res, ojson{{"added", 1}});
}

// Like remove and priority, this answers ok even when the body does not parse. many() decides
// between the id list (capped at kMaxIdListItems) and the single id.
void handlePause(Manager& m, const httplib::Request& req, httplib::Response& res) {
  tasksReq in;
  if (readJSON(req, in, kMaxIdListItems)) {
    if (in.many()) m.PauseMany(in.ids);
    else m.Pause(in.id);
  }
  ok(res);
}

void handleResume(Manager& m, const httplib::Request& req, httplib::Response& res) {
  tasksReq in;
  if (readJSON(req, in, kMaxIdListItems)) {
    if (in.many()) m.ResumeMany(in.ids);
    else m.Resume(in.id);
  }
  ok(res);
}

void handleRemove(Manager& m, const httplib::Request& req, httplib::Response& res) {
  tasksReq in;
  if (readJSON(req, in, kMaxIdListItems)) {
    if (in.many()) m.RemoveMany(in.ids);
    else m.Remove(in.id);
  }
  ok(res);
}

void handlePriority(Manager& m, const httplib::Request& req, httplib::Response& res) {
  priorityReq in;
  if (readJSON(req, in, kMaxIdListItems)) {
    if (in.many()) m.SetPriorityMany(in.ids, in.priority);
    else m.SetPriority(in.id, in.priority);
  }
  ok(res);
}

void handleStartAll(Manager& m, const httplib::Request&, httplib::Response& res) {
  m.StartAll();
  ok(res);
}

void handlePauseAll(Manager& m, const httplib::Request&, httplib::Response& res) {
  m.PauseAll();
  ok(res);
}

void handleClearCompleted(Manager& m, const httplib::Request&, httplib::Response& res) {
  m.ClearCompleted();
  ok(res);
}

void handleExportLinks(Manager& m, const httplib::Request&, httplib::Response& res) {
  ojson out = ojson::object();
  out["links"] = m.ExportLinks();
  out["ok"] = true;
  writeJSON(res, out);
}

void handlePieces(Manager& m, const httplib::Request& req, httplib::Response& res) {
  piecesReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  // A count outside 1..4096 falls back to 528: n=0 or n=5000 gives 528, n=100 stays 100.
  int64_t n = (in.n < 1 || in.n > 4096) ? 528 : in.n;
  ojson out = ojson::object();
  auto cells = m.PieceMap(in.id, n);
  // Sends null cells when PieceMap returns no value, still with ok true.
  if (cells) out["cells"] = *cells;
  else out["cells"] = nullptr;
  out["ok"] = true;
  writeJSON(res, out);
}

}  // namespace bdx
