// Routes that reach the desktop: opening folders, files, the log and the web
// site, the folder picker, the default-handler registration, the browser
// extension help and the anti-malware scan.
#include "api/api.h"
#include "api/assoc_cache.h"
#include "api/process_values.h"
#include "api/desktop_port.h"
#include "platform/platform.h"

namespace bdx {

// The product's web site, opened from the settings dialog.
static constexpr const char* kProductSite = "https://brindlex.app/";

namespace {

struct pickFolderReq {
  std::string initial;
  void read(FieldReader& r) { r.str("initial", initial); }
};

struct openBrowserReq {
  std::string browser;
  void read(FieldReader& r) { r.str("browser", browser); }
};

void answerOK(httplib::Response& res) { writeJSON(res, ojson{{"ok", true}}); }

}  // namespace

void handleOpenFolder(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  TaskPtr t = taskOr404(m, in.id, res);
  if (!t) return;
  std::string dir = t->snapshot().Dir;
  if (dir.empty()) dir = m.GetSettings().DownloadDir;
  // Only a folder that is there, named by its whole path, reaches the desktop.
  const std::filesystem::path p = platform::pathFromUtf8(dir);
  std::error_code ec;
  if (!p.is_absolute() || !std::filesystem::is_directory(p, ec))
    return httpError(res, 400, "文件夹不存在（可能被移动或删除）");
  desktopPort().openFolder(dir);
  answerOK(res);
}

void handleOpenFile(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  TaskPtr t = taskOr404(m, in.id, res);
  if (!t) return;
  taskData d = t->snapshot();
  if (d.Filename.empty()) return httpError(res, 400, "task has no file yet");
  const std::string path = joinPath(d.Dir, d.Filename);
  std::error_code ec;
  if (!std::filesystem::exists(platform::pathFromUtf8(path), ec))
    return httpError(res, 400, "文件不存在（可能被移动或删除）");
  if (!desktopPort().openLocalFile(path)) return httpError(res, 500, "打开文件失败");
  answerOK(res);
}

void handleDefender(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  TaskPtr t = taskOr404(m, in.id, res);
  if (!t) return;
  // The answer waits for the scan; its outcome goes to the start-up log only.
  taskData d = t->snapshot();
  desktopPort().scanWithDefender(joinPath(d.Dir, d.Filename));
  answerOK(res);
}

void handleOpenLog(Manager& m, const httplib::Request&, httplib::Response& res) {
  const std::string path =
      platform::pathToUtf8(platform::pathFromUtf8(m.getStateDir()) / "brindlex-startup.log");
  if (!desktopPort().openLocalFile(path)) return httpError(res, 500, "日志文件打开失败：" + path);
  answerOK(res);
}

void handleOpenSite(Manager&, const httplib::Request&, httplib::Response& res) {
  desktopPort().shellOpen(kProductSite);
  answerOK(res);
}

void handlePickFolder(Manager&, const httplib::Request& req, httplib::Response& res) {
  pickFolderReq in;
  if (!readJSON(req, in)) in = pickFolderReq{};  // the dialog then starts anywhere
  auto pick = desktopPort().pickFolder;
  PickFolderResult r;
  r.unavailable = true;
  if (pick) r = pick(in.initial);
  ojson out = ojson::object();
  out["ok"] = r.ok;
  if (r.unavailable) {
    // No chooser on this desktop: the page asks for the path in a text field.
    out["unavailable"] = true;
    return writeJSON(res, out);
  }
  out["path"] = r.path;
  writeJSON(res, out);
}

void handleSetDefault(Manager&, const httplib::Request&, httplib::Response& res) {
  desktopPort().applyDefaultTool();
  ojson out = ojson::object();
  out["defaultStatus"] = defaultStatusToJSON(currentDefaultStatus());
  out["ok"] = true;
  writeJSON(res, out);
}

void handleOpenBrowser(Manager&, const httplib::Request& req, httplib::Response& res) {
  openBrowserReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  if (desktopPort().browserDisplayName(in.browser).empty()) return httpError(res, 400, "unknown browser");
  browserExtResult r = desktopPort().openBrowserExtensions(in.browser);
  ojson out = ojson::object();
  out["browser"] = r.browser;
  out["name"] = r.name;
  out["launched"] = r.launched;
  out["folder"] = r.folder;
  out["copied"] = r.copied;
  out["message"] = r.message;
  writeJSON(res, out);
}

}  // namespace bdx
