// The user's settings: fields, defaults, sanitising and their JSON form.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  // A new torrent waits for the user's choice of files.
  bool BTPickFiles = false;
  // A running task with no data for StallSec seconds steps aside for a queued one.
  bool StallYield = true;
  int64_t StallSec = 120;
  // A finished HTTP(S) download looks for a checksum published beside it
  // ("<name>.sha256", "SHA256SUMS", ...) and is checked against it.
  bool CheckPublished = true;
  // The manual proxy's login, when it wants one. The password is a secret:
  // kept in the private state file only, never shown, exported or logged.
  std::string ProxyUser;
  std::string ProxyPassword;

  bool operator==(const Settings&) const = default;
};

// What a setting may hold, and what becomes of a value outside that. One entry
// per key, in the order of the record: sanitising, the JSON reader and writer,
// loading the state file and the settings route all work from this list.
struct SettingKey {
  // What happens to a value outside the range on one side.
  enum class Fix : uint8_t { Leave, Clamp, Default };
  // Where an integer's range holds. Stored: every stored value is moved into
  // it (sanitising), by the fixes below. Given: the settings route refuses a
  // value outside it (the current one stays), and loading the state file
  // takes the default instead.
  enum class Scope : uint8_t { Stored, Given };
  static constexpr int64_t kNoLow = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kNoHigh = std::numeric_limits<int64_t>::max();

  const char* key;
  std::variant<std::string Settings::*, int64_t Settings::*, bool Settings::*, double Settings::*> member;

  // Integers: the values a user may choose, and the fix below and above them.
  int64_t lo = kNoLow, hi = kNoHigh;
  Fix below = Fix::Leave, above = Fix::Leave;
  Scope scope = Scope::Stored;
  // Texts: the words the value may be (empty: any); any other becomes the default.
  std::vector<std::string> words;
  // Texts that go into request lines as they stand, where a line break would
  // add headers of its own: sanitising clears one with control characters,
  // and the settings route refuses it with `refusal`.
  bool oneLine = false;
  // The download folder: the route ignores a blank one and refuses a relative
  // one (it would depend on where the program started) with `refusal`.
  bool folder = false;
  const char* refusal = "";
  // Numbers that must be above zero; anything else becomes the default.
  bool positive = false;
  // The BitTorrent client reads it only when the client is built.
  bool rebuildsBT = false;
  // A secret: the status shows only whether it is set (see writeSettings).
  bool secret = false;

  // The settings route: whether a value it was given may be stored at all
  // (false: the current value stays), and the reason it refuses the whole
  // request, if it does.
  bool takes(const Settings& given) const;
  std::optional<std::string> refusalOf(const Settings& given) const;
  bool same(const Settings& a, const Settings& b) const;
  void copy(const Settings& from, Settings& to) const;
};

const std::vector<SettingKey>& settingKeys();
const SettingKey* findSettingKey(std::string_view key);

// The defaults, with the download folder "Downloads" in the user's home folder.
Settings defaultSettings();

// Every field at its zero value (empty text, 0, false): the starting point of a
// record decoded from a request, where a missing key must stay "not given".
Settings zeroSettings();

Settings sanitizeSettings(Settings s);

// Settings read from the state file, held to what the settings route takes (a
// file may have been edited or written by another version): a value the route
// would refuse, or keep out of its range, becomes the default.
Settings loadedSettings(Settings s);

class JsonWriter;
// Every key with its value. For a view (the status), a secret key is written
// as "<key>Set": whether it holds anything, never what.
void writeSettings(JsonWriter& w, const Settings& s, bool view = false);
// Reads the keys present in `j` over `s`; false (and `s` partly written) on a type error.
bool settingsFromJSON(const json& j, Settings& s, std::string* err = nullptr);

}  // namespace bdx
