// /api/settings: a partial update of the user's settings. Only the keys that
// the body names are considered; what is stored is read back from the status.
#include "api/settings_route.h"

#include <filesystem>
#include <optional>

#include "api/api.h"
#include "api/process_values.h"
#include "api/desktop_port.h"
#include "base/strutil.h"
#include "engine/task.h"
#include "platform/platform.h"

namespace bdx {

// Values that would do harm where they are used are refused whole, with the
// reason, and nothing changes.
static std::optional<std::string> settingsInputProblem(const std::set<std::string>& present, const Settings& in) {
  for (const SettingKey& k : settingKeys())
    if (present.count(k.key))
      if (auto why = k.refusalOf(in)) return why;
  return std::nullopt;
}

// A new download folder must be there, or be made now, and take files: one
// that cannot would be saved, and every download into it would then fail.
static std::optional<std::string> downloadDirProblem(const std::set<std::string>& present, const Settings& in,
                                                     const Settings& now) {
  namespace fs = std::filesystem;
  const std::string dir = trim(in.DownloadDir);
  if (!present.count("downloadDir") || dir.empty() || dir == trim(now.DownloadDir)) return std::nullopt;
  const fs::path p = platform::pathFromUtf8(dir);
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    if (!fs::create_directories(p, ec) && !fs::is_directory(p)) {
      return "无法创建下载目录 " + dir + "：" + (ec ? ec.message() : std::string("未知原因"));
    }
    fs::permissions(p, fs::perms(0755), fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(p, ec)) return "下载目录 " + dir + " 不是文件夹";
  // Only writing shows whether files can go there (permissions, a read-only
  // file system, a full disk of inodes).
  const std::string probe = platform::pathToUtf8(p / (".brindlex-check-" + newTaskID()));
  platform::RandomAccessFile f;
  std::string err;
  if (!f.create(probe, err)) return "下载目录 " + dir + " 不能写入：" + err;
  f.close();
  platform::removeFile(probe, err);
  return std::nullopt;
}

void applySettingsInput(Manager& m, const std::set<std::string>& present, const Settings& in) {
  const bool wasRegistered = desktopPort().autoStartEnabled();
  const bool wasSilent = autostartSilent.load();
  auto has = [&](const char* key) { return present.count(key) > 0; };
  bool rebuildBT = false;

  // A key outside its range keeps the current value; sanitising then corrects
  // what was taken.
  m.UpdateSettings([&](Settings& s) {
    for (const SettingKey& k : settingKeys()) {
      if (!has(k.key) || !k.takes(in) || k.same(in, s)) continue;
      k.copy(in, s);
      if (k.rebuildsBT) rebuildBT = true;
    }
  });

  const Settings now = m.GetSettings();
  if (has("silentStart")) autostartSilent.store(now.SilentStart);
  if (has("autostart") && now.Autostart != wasRegistered) {
    desktopPort().applyAutoStart(now.Autostart);
  } else if (now.Autostart && has("silentStart") && now.SilentStart != wasSilent) {
    // The entry's command carries the tray option or not: write it again.
    desktopPort().applyAutoStart(true);
  }
  if (rebuildBT) m.resetBTClientIfIdle();
}

void handleSettings(Manager& m, const httplib::Request& req, httplib::Response& res) {
  // The whole body must be one JSON object; nothing changes before it has
  // been read completely and every value has its field's type. The route's
  // body cap has bounded its size already.
  if (!jsonShapeAcceptable(req.body)) return httpError(res, 400, "bad json");
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return httpError(res, 400, "bad json");
  Settings in = zeroSettings();
  if (!settingsFromJSON(j, in)) return httpError(res, 400, "bad json");
  std::set<std::string> present;
  for (const auto& [key, value] : j.items()) present.insert(key);
  if (auto problem = settingsInputProblem(present, in)) return httpError(res, 400, *problem);
  if (auto problem = downloadDirProblem(present, in, m.GetSettings())) return httpError(res, 400, *problem);
  applySettingsInput(m, present, in);
  writeJSON(res, ojson{{"ok", true}});
}

}  // namespace bdx
