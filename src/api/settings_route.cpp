// /api/settings: a partial update of the user's settings. Only the keys that
// the body names are considered; what is stored is read back from the status.
#include "api/settings_route.h"

#include <optional>

#include "api/api.h"
#include "api/process_values.h"
#include "api/desktop_port.h"
#include "base/strutil.h"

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
  if (!present.count("downloadDir") || trim(in.DownloadDir).empty() || in.DownloadDir == now.DownloadDir)
    return std::nullopt;
  if (Error e = Manager::PrepareFolder(in.DownloadDir)) return "下载目录不能用：" + *e;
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
