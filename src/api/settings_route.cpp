// /api/settings: a partial update of the user's settings. Only the keys that
// the body names are considered; what is stored is read back from the status.
#include "api/settings_route.h"

#include <algorithm>
#include <optional>

#include "api/api.h"
#include "api/process_values.h"
#include "base/strutil.h"
#include "api/desktop_port.h"
#include "platform/platform.h"

namespace bdx {

// Values that would be refused or would do harm where they are used; the
// request is refused whole, with the reason, and nothing changes.
static std::optional<std::string> settingsInputProblem(const std::set<std::string>& present, const Settings& in) {
  auto has = [&](const char* key) { return present.count(key) > 0; };
  // A relative folder would depend on where the program happened to start.
  if (has("downloadDir") && !trim(in.DownloadDir).empty() &&
      !platform::pathFromUtf8(in.DownloadDir).is_absolute())
    return "请填写完整的文件夹路径（从根目录写起）";
  if (has("userAgent") && hasControlChars(in.UserAgent)) return "User-Agent 里不能有换行等控制字符";
  if (has("proxyAddr") && hasControlChars(in.ProxyAddr)) return "代理地址里不能有换行等控制字符";
  return std::nullopt;
}

void applySettingsInput(Manager& m, const std::set<std::string>& present, const Settings& in) {
  const bool wasRegistered = desktopPort().autoStartEnabled();
  const bool wasSilent = autostartSilent.load();
  auto has = [&](const char* key) { return present.count(key) > 0; };
  bool rebuildBT = false;

  m.UpdateSettings([&](Settings& s) {
    if (has("downloadDir") && !trim(in.DownloadDir).empty()) s.DownloadDir = in.DownloadDir;
    if (has("maxConcurrent") && in.MaxConcurrent >= 1 && in.MaxConcurrent <= 10) s.MaxConcurrent = in.MaxConcurrent;
    if (has("defaultConns") && in.DefaultConns >= 1 && in.DefaultConns <= 32) s.DefaultConns = in.DefaultConns;
    if (has("speedLimitKB") && in.SpeedLimitKB >= 0) s.SpeedLimitKB = in.SpeedLimitKB;
    if (has("ghAccel")) s.GHAccel = in.GHAccel;
    if (has("autostart")) s.Autostart = in.Autostart;
    if (has("notifyDone")) s.NotifyDone = in.NotifyDone;
    if (has("noDefaultHint")) s.NoDefaultHint = in.NoDefaultHint;
    if (has("retryTimes")) s.RetryTimes = in.RetryTimes;
    if (has("retryIntervalSec")) s.RetryIntervalSec = in.RetryIntervalSec;
    if (has("scanDefender")) s.ScanDefender = in.ScanDefender;
    if (has("clipMonitor")) s.ClipMonitor = in.ClipMonitor;
    if (has("clipMode")) s.ClipMode = in.ClipMode;
    if (has("proxyMode")) s.ProxyMode = in.ProxyMode;
    if (has("proxyType")) s.ProxyType = in.ProxyType;
    if (has("proxyAddr")) s.ProxyAddr = in.ProxyAddr;
    if (has("proxyPort")) s.ProxyPort = in.ProxyPort;
    if (has("userAgent")) s.UserAgent = in.UserAgent;
    if (has("silentStart")) s.SilentStart = in.SilentStart;
    if (has("closeToTray")) s.CloseToTray = in.CloseToTray;
    // The BitTorrent client reads these only when it is built.
    if (has("btPort") && in.BTPort != s.BTPort) {
      s.BTPort = in.BTPort;
      rebuildBT = true;
    }
    if (has("btDHT") && in.BTDHT != s.BTDHT) {
      s.BTDHT = in.BTDHT;
      rebuildBT = true;
    }
    if (has("btCrypto") && in.BTCrypto != s.BTCrypto) {
      s.BTCrypto = in.BTCrypto;
      rebuildBT = true;
    }
    if (has("btUploadLimitKB")) s.BTUploadLimitKB = in.BTUploadLimitKB;
    if (has("seedMode")) s.SeedMode = in.SeedMode;
    if (has("seedRatio")) s.SeedRatio = in.SeedRatio;
    if (has("defaultPriority")) s.DefaultPriority = in.DefaultPriority;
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
  applySettingsInput(m, present, in);
  writeJSON(res, ojson{{"ok", true}});
}

}  // namespace bdx
