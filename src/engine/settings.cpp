#include "engine/settings.h"

#include "platform/platform.h"

namespace bdx {

Settings defaultSettings() {
  Settings s;
  s.DownloadDir = platform::pathToUtf8(platform::homeDir() / "Downloads");
  return s;
}

Settings zeroSettings() {
  Settings s;
  s.MaxConcurrent = 0;
  s.DefaultConns = 0;
  s.NotifyDone = false;
  s.RetryTimes = 0;
  s.RetryIntervalSec = 0;
  s.ClipMode.clear();
  s.ProxyMode.clear();
  s.ProxyType.clear();
  s.BTDHT = false;
  s.BTCrypto.clear();
  s.SeedMode.clear();
  s.SeedRatio = 0;
  s.CloseToTray = false;
  s.DefaultPriority = 0;
  return s;
}

Settings sanitizeSettings(Settings s) {
  if (s.RetryTimes < 0) s.RetryTimes = 0;
  if (s.RetryTimes > 10) s.RetryTimes = 10;
  if (s.RetryIntervalSec <= 0) s.RetryIntervalSec = 5;
  if (s.RetryIntervalSec > 3600) s.RetryIntervalSec = 3600;
  if (s.DefaultPriority < -1) s.DefaultPriority = -1;
  if (s.DefaultPriority > 1) s.DefaultPriority = 1;
  if (s.ClipMode != "auto") s.ClipMode = "ask";
  if (s.ProxyMode != "manual" && s.ProxyMode != "system") s.ProxyMode = "none";
  if (s.ProxyType != "socks5") s.ProxyType = "http";
  if (s.ProxyPort < 0 || s.ProxyPort > 65535) s.ProxyPort = 0;
  if (s.BTPort < 0 || s.BTPort > 65535) s.BTPort = 0;
  if (s.BTCrypto != "off" && s.BTCrypto != "force") s.BTCrypto = "allow";
  if (s.BTUploadLimitKB < 0) s.BTUploadLimitKB = 0;
  if (s.SeedMode != "ratio") s.SeedMode = "always";
  if (!(s.SeedRatio > 0)) s.SeedRatio = 2;
  return s;
}

ojson settingsToJSON(const Settings& s) {
  ojson j = ojson::object();
  j["downloadDir"] = s.DownloadDir;
  j["maxConcurrent"] = s.MaxConcurrent;
  j["defaultConns"] = s.DefaultConns;
  j["speedLimitKB"] = s.SpeedLimitKB;
  j["ghAccel"] = s.GHAccel;
  j["autostart"] = s.Autostart;
  j["notifyDone"] = s.NotifyDone;
  j["noDefaultHint"] = s.NoDefaultHint;
  j["retryTimes"] = s.RetryTimes;
  j["retryIntervalSec"] = s.RetryIntervalSec;
  j["scanDefender"] = s.ScanDefender;
  j["clipMonitor"] = s.ClipMonitor;
  j["clipMode"] = s.ClipMode;
  j["proxyMode"] = s.ProxyMode;
  j["proxyType"] = s.ProxyType;
  j["proxyAddr"] = s.ProxyAddr;
  j["proxyPort"] = s.ProxyPort;
  j["userAgent"] = s.UserAgent;
  j["btPort"] = s.BTPort;
  j["btDHT"] = s.BTDHT;
  j["btCrypto"] = s.BTCrypto;
  j["btUploadLimitKB"] = s.BTUploadLimitKB;
  j["seedMode"] = s.SeedMode;
  j["seedRatio"] = s.SeedRatio;
  j["silentStart"] = s.SilentStart;
  j["closeToTray"] = s.CloseToTray;
  j["defaultPriority"] = s.DefaultPriority;
  return j;
}

bool settingsFromJSON(const json& j, Settings& s, std::string* err) {
  if (j.is_null()) return true;
  if (!j.is_object()) {
    if (err) *err = "settings is not an object";
    return false;
  }
  FieldReader r(j);
  r.str("downloadDir", s.DownloadDir);
  r.i64("maxConcurrent", s.MaxConcurrent);
  r.i64("defaultConns", s.DefaultConns);
  r.i64("speedLimitKB", s.SpeedLimitKB);
  r.boolean("ghAccel", s.GHAccel);
  r.boolean("autostart", s.Autostart);
  r.boolean("notifyDone", s.NotifyDone);
  r.boolean("noDefaultHint", s.NoDefaultHint);
  r.i64("retryTimes", s.RetryTimes);
  r.i64("retryIntervalSec", s.RetryIntervalSec);
  r.boolean("scanDefender", s.ScanDefender);
  r.boolean("clipMonitor", s.ClipMonitor);
  r.str("clipMode", s.ClipMode);
  r.str("proxyMode", s.ProxyMode);
  r.str("proxyType", s.ProxyType);
  r.str("proxyAddr", s.ProxyAddr);
  r.i64("proxyPort", s.ProxyPort);
  r.str("userAgent", s.UserAgent);
  r.i64("btPort", s.BTPort);
  r.boolean("btDHT", s.BTDHT);
  r.str("btCrypto", s.BTCrypto);
  r.i64("btUploadLimitKB", s.BTUploadLimitKB);
  r.str("seedMode", s.SeedMode);
  r.f64("seedRatio", s.SeedRatio);
  r.boolean("silentStart", s.SilentStart);
  r.boolean("closeToTray", s.CloseToTray);
  r.i64("defaultPriority", s.DefaultPriority);
  if (!r.ok() && err) *err = r.error();
  return r.ok();
}

}  // namespace bdx
