/*
 * Holds the settings table that every other part reads from. `settingKeys()` lists each key with
 * its field, range, allowed words and flags, and `findSettingKey`, `sanitizeSettings`,
 * `loadedSettings`, `writeSettings` and the settings slots all walk that same list. Values pass
 * through in one of two ways. Stored values are repaired field by field: out-of-range integers are
 * clamped or reset, unknown words become the default, and bad one-line texts are cleared. Values
 * loaded from the state file are instead checked with `takes` and `refusalOf`, and any key that
 * fails either check falls back to its default.
 */
#include "engine/settings.h"

#include <algorithm>
#include <limits>

#include "base/json_writer.h"
#include "base/strutil.h"
#include "engine/download_folder.h"
#include "engine/record_slots.h"
#include "engine/task.h"
#include "platform/platform.h"

namespace bdx {

// Only the download folder depends on the machine; every other default comes from the member
// initialisers.
Settings defaultSettings() {
  Settings s;
  s.DownloadDir = platform::pathToUtf8(platform::homeDir() / "Downloads");
  return s;
}

const std::vector<SettingKey>& settingKeys() {
  using Fix = SettingKey::Fix;
  using Scope = SettingKey::Scope;
  // Built once on the first call and never changed afterwards, so the pointers that
  // `findSettingKey` returns stay valid for the rest of the program.
  static const std::vector<SettingKey> keys = {
      {.key = "downloadDir", .member = &Settings::DownloadDir, .folder = true,
       .refusal = "请填写完整的文件夹路径（从根目录写起）"},
      {.key = "maxConcurrent", .member = &Settings::MaxConcurrent, .lo = 1, .hi = 10, .scope = Scope::Given},
      {.key = "defaultConns", .member = &Settings::DefaultConns, .lo = 1, .hi = kMaxConns, .scope = Scope::Given},
      {.key = "speedLimitKB", .member = &Settings::SpeedLimitKB, .lo = 0, .scope = Scope::Given},
      {.key = "ghAccel", .member = &Settings::GHAccel},
      {.key = "autostart", .member = &Settings::Autostart},
      {.key = "notifyDone", .member = &Settings::NotifyDone},
      {.key = "noDefaultHint", .member = &Settings::NoDefaultHint},
      {.key = "retryTimes", .member = &Settings::RetryTimes, .lo = 0, .hi = 10, .below = Fix::Clamp,
       .above = Fix::Clamp},
      {.key = "retryIntervalSec", .member = &Settings::RetryIntervalSec, .lo = 1, .hi = 3600, .below = Fix::Default,
       .above = Fix::Clamp},
      {.key = "scanDefender", .member = &Settings::ScanDefender},
      {.key = "clipMonitor", .member = &Settings::ClipMonitor},
      {.key = "clipMode", .member = &Settings::ClipMode, .words = {"ask", "auto"}},
      {.key = "proxyMode", .member = &Settings::ProxyMode, .words = {"none", "manual", "system"}},
      {.key = "proxyType", .member = &Settings::ProxyType, .words = {"http", "socks5"}},
      {.key = "proxyAddr", .member = &Settings::ProxyAddr, .oneLine = true, .refusal = "代理地址里不能有换行等控制字符"},
      {.key = "proxyPort", .member = &Settings::ProxyPort, .lo = 0, .hi = 65535, .below = Fix::Default,
       .above = Fix::Default},
      {.key = "userAgent", .member = &Settings::UserAgent, .oneLine = true,
       .refusal = "User-Agent 里不能有换行等控制字符"},
      {.key = "btPort", .member = &Settings::BTPort, .lo = 0, .hi = 65535, .below = Fix::Default,
       .above = Fix::Default, .rebuildsBT = true},
      {.key = "btDHT", .member = &Settings::BTDHT, .rebuildsBT = true},
      {.key = "btCrypto", .member = &Settings::BTCrypto, .words = {"off", "allow", "force"}, .rebuildsBT = true},
      {.key = "btUploadLimitKB", .member = &Settings::BTUploadLimitKB, .lo = 0, .below = Fix::Clamp},
      {.key = "seedMode", .member = &Settings::SeedMode, .words = {"always", "ratio"}},
      {.key = "seedRatio", .member = &Settings::SeedRatio, .positive = true},
      {.key = "silentStart", .member = &Settings::SilentStart},
      {.key = "closeToTray", .member = &Settings::CloseToTray},
      {.key = "defaultPriority", .member = &Settings::DefaultPriority, .lo = -1, .hi = 1, .below = Fix::Clamp,
       .above = Fix::Clamp},
      {.key = "btPickFiles", .member = &Settings::BTPickFiles},
      {.key = "stallYield", .member = &Settings::StallYield},
      {.key = "stallSec", .member = &Settings::StallSec, .lo = 10, .hi = 86400, .below = Fix::Clamp,
       .above = Fix::Clamp},
      {.key = "checkPublished", .member = &Settings::CheckPublished},
      {.key = "proxyUser", .member = &Settings::ProxyUser, .oneLine = true,
       .refusal = "代理用户名里不能有换行等控制字符"},
      {.key = "proxyPassword", .member = &Settings::ProxyPassword, .oneLine = true,
       .refusal = "代理密码里不能有换行等控制字符", .secret = true},
  };
  return keys;
}

// A linear scan of the key list; it returns null for any key the list does not name.
const SettingKey* findSettingKey(std::string_view key) {
  for (const auto& k : settingKeys())
    if (key == k.key) return &k;
  return nullptr;
}

namespace {

// The integer field of `k` in `s`, or null for a field of another type.
template <class S>
auto intOf(const SettingKey& k, S& s) -> decltype(&s.MaxConcurrent) {
  // The template lets one helper serve both a const and a mutable `Settings`, and the pointer's
  // constness follows `s`.
  auto* m = std::get_if<int64_t Settings::*>(&k.member);
  return m ? &(s.**m) : nullptr;
}
template <class S>
auto textOf(const SettingKey& k, S& s) -> decltype(&s.DownloadDir) {
  auto* m = std::get_if<std::string Settings::*>(&k.member);
  return m ? &(s.**m) : nullptr;
}

// Moves an integer into lo..hi where the key's fixes say so.
void fixRange(const SettingKey& k, int64_t& v, int64_t fallback) {
  using Fix = SettingKey::Fix;
  // With `Fix::Default` the fallback replaces the value. For retryIntervalSec (1..3600, Default
  // below, Clamp above), 0 becomes 5 and 5000 becomes 3600.
  if (v < k.lo && k.below != Fix::Leave) v = k.below == Fix::Clamp ? k.lo : fallback;
  if (v > k.hi && k.above != Fix::Leave) v = k.above == Fix::Clamp ? k.hi : fallback;
}

}  // namespace

bool SettingKey::takes(const Settings& given) const {
  // A blank folder is not taken, so the current or default folder stays in place.
  if (folder) return !trim(*textOf(*this, given)).empty();
  // Only Given-scope integers are checked here; Stored-scope ones are repaired by sanitising
  // instead.
  if (const int64_t* v = intOf(*this, given); v && scope == Scope::Given) return *v >= lo && *v <= hi;
  return true;
}

std::optional<std::string> SettingKey::refusalOf(const Settings& given) const {
  const std::string* v = textOf(*this, given);
  if (!v) return std::nullopt;
  if (folder && !trim(*v).empty()) {
    // A relative path gets the key's own refusal text. An absolute path can still be refused by
    // `downloadFolderRefusal` with its own reason.
    if (!platform::pathFromUtf8(*v).is_absolute()) return refusal;
    if (auto why = downloadFolderRefusal(*v)) return why;
  }
  if (oneLine && hasControlChars(*v)) return refusal;
  return std::nullopt;
}

// Compares only the one field this key names.
bool SettingKey::same(const Settings& a, const Settings& b) const {
  return std::visit([&](auto m) { return a.*m == b.*m; }, member);
}

void SettingKey::copy(const Settings& from, Settings& to) const {
  std::visit([&](auto m) { to.*m = from.*m; }, member);
}

Settings zeroSettings() {
  Settings s;
  for (const auto& k : settingKeys())
    std::visit([&](auto m) { s.*m = {}; }, k.member);
  return s;
}

Settings sanitizeSettings(Settings s) {
  // These defaults come from the member initialisers alone, so they differ from
  // `defaultSettings()` in the download folder.
  static const Settings defaults;
  for (const auto& k : settingKeys()) {
    // Given-scope integers are left untouched here: maxConcurrent 20 stays 20 until the route or
    // loading handles it.
    if (int64_t* v = intOf(k, s); v && k.scope == SettingKey::Scope::Stored) fixRange(k, *v, *intOf(k, defaults));
    if (std::string* v = textOf(k, s)) {
      // An empty word list means any text is accepted; otherwise a word outside the list, such as
      // proxyMode "vpn", falls back to the default.
      const bool known = k.words.empty() || std::find(k.words.begin(), k.words.end(), *v) != k.words.end();
      if (!known) *v = *textOf(k, defaults);
      if (k.oneLine && hasControlChars(*v)) v->clear();
    }
    // Written as `!(x > 0)` so that NaN is replaced along with zero and negative values.
    if (auto* m = std::get_if<double Settings::*>(&k.member); m && k.positive && !(s.**m > 0))
      s.**m = defaults.**m;
  }
  return s;
}

Settings loadedSettings(Settings s) {
  // A value the settings route would not take (out of its range, a folder it
  // refuses) is not taken from the file either: the default stands instead.
  const Settings defaults = defaultSettings();
  // Each key is handled on its own. A maxConcurrent of 20 becomes 3, and a blank or relative
  // downloadDir becomes the home Downloads folder, while the other keys keep what the file held.
  for (const auto& k : settingKeys())
    if (!k.takes(s) || k.refusalOf(s)) k.copy(defaults, s);
  return s;
}

void writeSettings(JsonWriter& w, const Settings& s, bool view) {
  w.beginObject();
  for (const auto& k : settingKeys()) {
    if (view && k.secret) {
      // With proxyPassword "x", the view writes `"proxyPasswordSet": true` and never the text
      // itself.
      w.field(std::string(k.key) + "Set", !std::visit([&](auto m) { return s.*m == std::decay_t<decltype(s.*m)>{}; }, k.member));
      continue;
    }
    std::visit([&](auto m) { w.field(k.key, s.*m); }, k.member);
  }
  w.endObject();
}

bool settingsFromJSON(const json& j, Settings& s, std::string* err) {
  // A null value changes nothing and counts as success.
  if (j.is_null()) return true;
  if (!j.is_object()) {
    if (err) *err = "settings is not an object";
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    Slot slot = settingsSlot(s, it.key());
    const json& v = it.value();
    // Unknown keys and null values are skipped, so a null never clears a field.
    if (slot.kind == Slot::None || v.is_null()) continue;
    bool ok = true;
    switch (slot.kind) {
      case Slot::Text:
        if ((ok = v.is_string())) setText(slot, v.get<std::string>());
        break;
      case Slot::Int:
        // An unsigned number above the int64 maximum, such as 2^63, counts as a type error and is
        // not converted.
        ok = v.is_number_integer() &&
             !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
        if (ok) *static_cast<int64_t*>(slot.ptr) = v.get<int64_t>();
        break;
      case Slot::Bool:
        if ((ok = v.is_boolean())) *static_cast<bool*>(slot.ptr) = v.get<bool>();
        break;
      case Slot::Real:
        // Any JSON number is accepted here, so an integer 3 for seedRatio is stored as 3.0.
        if ((ok = v.is_number())) *static_cast<double*>(slot.ptr) = v.get<double>();
        break;
      case Slot::None: break;
    }
    // The first bad key stops the read, and keys before it have already been written into `s`.
    if (!ok) {
      if (err) *err = "wrong type for " + it.key();
      return false;
    }
  }
  return true;
}

}  // namespace bdx
