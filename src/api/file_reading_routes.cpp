// Routes that read files and send what they hold: the digests of a task's
// file and the licence notices.
#include "api/api.h"
#include "engine/own_files.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace bdx {

void handleHash(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  TaskPtr t = taskOr404(m, in.id, res);
  if (!t) return;
  // Only the task's finished file: an unfinished task has none, and a file
  // that merely has its name is not the task's to read out.
  const taskData d = t->snapshot();
  const std::string path = finishedContentOf(d);
  platform::InputFile f;
  std::string err;
  if (path.empty() || !f.open(path, err) || (!d.FileID.empty() && !platform::sameFileIdentity(d.FileID, f.identity(), false)))
    return httpError(res, 400, "文件不存在或无法打开");
  // One pass feeds both digests: a large file is read from disk only once.
  platform::FileDigests digests;
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  for (;;) {
    int64_t n = f.read(buf.data(), buf.size(), err);
    if (n < 0) return httpError(res, 500, "读取文件失败");
    if (n == 0) break;
    digests.update(buf.data(), static_cast<size_t>(n));
    size += n;
  }
  std::string md5, sha256;
  digests.finish(md5, sha256);
  ojson out = ojson::object();
  out["md5"] = md5;
  out["ok"] = true;
  out["sha256"] = sha256;
  out["size"] = size;
  writeJSON(res, out);
}

static bool readWholeFile(const std::string& path, std::string& out) {
  platform::InputFile f;
  std::string err;
  if (!f.open(path, err)) return false;
  std::string data;
  char buf[65536];
  for (;;) {
    int64_t n = f.read(buf, sizeof buf, err);
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  out = std::move(data);
  return true;
}

void handleLicenses(Manager& m, const httplib::Request&, httplib::Response& res) {
  static constexpr const char* kNotices = "THIRD-PARTY-NOTICES.txt";
  std::string text;
  bool found = false;
  // Installed beside the program; a copy in the state folder serves otherwise.
  if (auto exe = platform::executablePath())
    found = readWholeFile(platform::pathToUtf8(exe->parent_path() / kNotices), text);
  if (!found) found = readWholeFile(platform::pathToUtf8(platform::pathFromUtf8(m.getStateDir()) / kNotices), text);
  if (!found) return httpError(res, 404, "许可文件未找到");
  res.status = 200;
  res.set_content(std::move(text), "text/plain; charset=utf-8");
}

}  // namespace bdx
