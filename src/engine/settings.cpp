#include "engine/settings.h"

#include <limits>

#include "base/json_writer.h"
#include "engine/record_slots.h"
#include "base/strutil.h"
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
  // Both go into request and proxy lines as they stand; a line break would
  // add headers of its own.
  if (hasControlChars(s.UserAgent)) s.UserAgent.clear();
  if (hasControlChars(s.ProxyAddr)) s.ProxyAddr.clear();
  return s;
}

void writeSettings(JsonWriter& w, const Settings& s) {
  w.beginObject();
  w.field("downloadDir", s.DownloadDir);
  w.field("maxConcurrent", s.MaxConcurrent);
  w.field("defaultConns", s.DefaultConns);
  w.field("speedLimitKB", s.SpeedLimitKB);
  w.field("ghAccel", s.GHAccel);
  w.field("autostart", s.Autostart);
  w.field("notifyDone", s.NotifyDone);
  w.field("noDefaultHint", s.NoDefaultHint);
  w.field("retryTimes", s.RetryTimes);
  w.field("retryIntervalSec", s.RetryIntervalSec);
  w.field("scanDefender", s.ScanDefender);
  w.field("clipMonitor", s.ClipMonitor);
  w.field("clipMode", s.ClipMode);
  w.field("proxyMode", s.ProxyMode);
  w.field("proxyType", s.ProxyType);
  w.field("proxyAddr", s.ProxyAddr);
  w.field("proxyPort", s.ProxyPort);
  w.field("userAgent", s.UserAgent);
  w.field("btPort", s.BTPort);
  w.field("btDHT", s.BTDHT);
  w.field("btCrypto", s.BTCrypto);
  w.field("btUploadLimitKB", s.BTUploadLimitKB);
  w.field("seedMode", s.SeedMode);
  w.field("seedRatio", s.SeedRatio);
  w.field("silentStart", s.SilentStart);
  w.field("closeToTray", s.CloseToTray);
  w.field("defaultPriority", s.DefaultPriority);
  w.endObject();
}

bool settingsFromJSON(const json& j, Settings& s, std::string* err) {
  if (j.is_null()) return true;
  if (!j.is_object()) {
    if (err) *err = "settings is not an object";
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    Slot slot = settingsSlot(s, it.key());
    const json& v = it.value();
    if (slot.kind == Slot::None || v.is_null()) continue;
    bool ok = true;
    switch (slot.kind) {
      case Slot::Text:
        if ((ok = v.is_string())) *static_cast<std::string*>(slot.ptr) = v.get<std::string>();
        break;
      case Slot::Int:
        ok = v.is_number_integer() &&
             !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
        if (ok) *static_cast<int64_t*>(slot.ptr) = v.get<int64_t>();
        break;
      case Slot::Bool:
        if ((ok = v.is_boolean())) *static_cast<bool*>(slot.ptr) = v.get<bool>();
        break;
      case Slot::Real:
        if ((ok = v.is_number())) *static_cast<double*>(slot.ptr) = v.get<double>();
        break;
      case Slot::None: break;
    }
    if (!ok) {
      if (err) *err = "wrong type for " + it.key();
      return false;
    }
  }
  return true;
}

}  // namespace bdx
