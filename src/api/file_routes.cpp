// Routes that act on a task's files and link, and the clipboard hint.
#include "api/api.h"
#include "api/desktop_port.h"
#include "api/process_values.h"
#include "base/strutil.h"
#include "platform/platform.h"

namespace bdx {

namespace {

struct renameReq {
  std::string id;
  std::string name;
  void read(FieldReader& r) {
    r.str("id", id);
    r.str("name", name);
  }
};

struct changeURLReq {
  std::string id;
  std::string url;
  void read(FieldReader& r) {
    r.str("id", id);
    r.str("url", url);
  }
};

// `folder`, when given, is the target typed by the user where no folder
// chooser exists; without it the desktop's chooser asks.
struct moveToReq {
  std::string id;
  std::string folder;
  void read(FieldReader& r) {
    r.str("id", id);
    r.str("folder", folder);
  }
};

struct clipSeedReq {
  std::string text;
  void read(FieldReader& r) { r.str("text", text); }
};

void answerOK(httplib::Response& res) { writeJSON(res, ojson{{"ok", true}}); }

}  // namespace

void handleRename(Manager& m, const httplib::Request& req, httplib::Response& res) {
  renameReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  if (Error e = m.Rename(in.id, in.name)) return httpError(res, 400, *e);
  answerOK(res);
}

void handleChangeURL(Manager& m, const httplib::Request& req, httplib::Response& res) {
  changeURLReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  if (Error e = m.ChangeURL(in.id, in.url)) return httpError(res, 400, *e);
  answerOK(res);
}

void handleRemoveFiles(Manager& m, const httplib::Request& req, httplib::Response& res) {
  tasksReq in;
  if (readJSON(req, in, kMaxIdListItems)) {
    if (in.many()) m.RemoveWithFilesMany(in.ids);
    else m.RemoveWithFiles(in.id);
  }
  answerOK(res);
}

void handleRecheck(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  auto r = m.Recheck(in.id);
  if (!r.ok()) return httpError(res, 400, *r.err);
  ojson out = ojson::object();
  out["message"] = r.value;
  out["ok"] = true;
  writeJSON(res, out);
}

void handleMoveTo(Manager& m, const httplib::Request& req, httplib::Response& res) {
  moveToReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  TaskPtr t = taskOr404(m, in.id, res);
  if (!t) return;
  PickFolderResult chosen;
  if (!in.folder.empty()) {
    // Typed by hand: only a whole path, so it never depends on where the
    // program happened to start; MoveTo checks that the folder exists.
    chosen.path = trim(in.folder);
    if (!platform::pathFromUtf8(chosen.path).is_absolute())
      return httpError(res, 400, "请填写完整的文件夹路径（从根目录写起）");
    chosen.ok = true;
  } else {
    auto pick = desktopPort().pickFolder;
    if (!pick) return httpError(res, 501, "当前环境不支持选择文件夹");
    // The dialog opens where the file is now.
    std::string initial = platform::pathToUtf8(platform::pathFromUtf8(t->finalPath()).parent_path());
    chosen = pick(initial);
    if (chosen.unavailable) return httpError(res, 501, "当前环境不支持选择文件夹");
  }
  if (!chosen.ok) {
    ojson out = ojson::object();
    out["cancelled"] = true;
    out["ok"] = false;
    return writeJSON(res, out);
  }
  if (Error e = m.MoveTo(in.id, chosen.path)) return httpError(res, 400, *e);
  ojson out = ojson::object();
  out["ok"] = true;
  out["path"] = chosen.path;
  writeJSON(res, out);
}

void handleClipSeed(Manager&, const httplib::Request& req, httplib::Response& res) {
  clipSeedReq in;
  if (readJSON(req, in) && desktopPort().clipSeed) desktopPort().clipSeed(in.text);
  answerOK(res);
}

}  // namespace bdx
