// The user's settings: fields, defaults, sanitising and their JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_fields.h"

namespace bdx {

struct Settings {
  std::string DownloadDir;
  int64_t MaxConcurrent = 3;
  int64_t DefaultConns = 16;
  int64_t SpeedLimitKB = 0;
  bool GHAccel = false;
  bool Autostart = false;
  bool NotifyDone = true;
  bool NoDefaultHint = false;
  int64_t RetryTimes = 3;
  int64_t RetryIntervalSec = 5;
  bool ScanDefender = false;
  bool ClipMonitor = false;
  std::string ClipMode = "ask";
  std::string ProxyMode = "none";
  std::string ProxyType = "http";
  std::string ProxyAddr;
  int64_t ProxyPort = 0;
  std::string UserAgent;
  int64_t BTPort = 0;
  bool BTDHT = true;
  std::string BTCrypto = "allow";
  int64_t BTUploadLimitKB = 0;
  std::string SeedMode = "always";
  double SeedRatio = 2.0;
  bool SilentStart = false;
  bool CloseToTray = true;
  int64_t DefaultPriority = 1;

  bool operator==(const Settings&) const = default;
};

// The defaults, with the download folder "Downloads" in the user's home folder.
Settings defaultSettings();

// Every field at its zero value (empty text, 0, false): the starting point of a
// record decoded from a request, where a missing key must stay "not given".
Settings zeroSettings();

Settings sanitizeSettings(Settings s);

class JsonWriter;
void writeSettings(JsonWriter& w, const Settings& s);
// Reads the keys present in `j` over `s`; false (and `s` partly written) on a type error.
bool settingsFromJSON(const json& j, Settings& s, std::string* err = nullptr);

}  // namespace bdx
