// Default-handler registration and log-on autostart in the current user's
// registry hive: no administrator rights needed.
#include <windows.h>

#include "api/assoc_cache.h"
#include "api/process_values.h"
#include "desktop/assoc_rules.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "platform/windows/registry_windows.h"

namespace bdx {

namespace {

// Empty when the executable's path cannot be found; the writers and checks below then get an empty
// path.
std::string programPath() {
  auto exe = platform::executablePath();
  return exe ? platform::pathToUtf8(*exe) : std::string();
}

// Writes the keys in order; a key that cannot be created is skipped with its
// values, and when `stopOnFailure` nothing after it is written either.
void writeKeys(const std::vector<regKeyWrite>& keys, bool stopOnFailure) {
  for (const auto& k : keys) {
    win::regKey key;
    if (!key.create(HKEY_CURRENT_USER, k.key, KEY_SET_VALUE)) {
      if (stopOnFailure) return;
      continue;
    }
    for (const auto& v : k.values) key.setString(v.name, v.data);
  }
}

std::optional<std::string> readHKCU(const std::string& key, const std::string& name) {
  return win::regReadString(HKEY_CURRENT_USER, key, name);
}

}  // namespace

void setSchemeAssoc(const std::string& scheme, const std::string& friendly) {
  // Scheme keys stop at the first key that cannot be created, while the torrent keys are each
  // tried regardless.
  writeKeys(schemeAssocWrites(scheme, friendly, programPath()), true);
}

void setTorrentAssoc() { writeKeys(torrentAssocWrites(programPath()), false); }

void applyDefaultTool() {
  setSchemeAssoc("magnet", "Magnet Protocol");
  setSchemeAssoc("brindlex", "Brindlex Protocol");
  setTorrentAssoc();
  // Called last, after all three sets of writes have been tried.
  invalidateAssocCache();
}

bool commandPointsToUs(const std::string& keyPath) {
  // Reads the key's default value (empty name) and compares it with this program's path.
  return commandPointsToUs(readHKCU(keyPath, ""), programPath());
}

bool torrentPointsToUs() {
  // The torrent check takes the user-choice ProgId, the extension's default value and whether the
  // torrent command key names this program.
  return torrentPointsToUs(readHKCU(kTorrentUserChoiceKey, "ProgId"), readHKCU(kTorrentExtKey, ""),
                           commandPointsToUs(std::string(kTorrentCommandKey)));
}

AssocParts defaultAssocParts() {
  AssocParts p;
  p.magnet = commandPointsToUs(std::string(kMagnetCommandKey));
  p.torrent = torrentPointsToUs();
  p.protocol = commandPointsToUs(std::string(kProtocolCommandKey));
  return p;
}

std::string autoStartCommand() { return autoStartCommand(programPath(), autostartSilent.load()); }

bool autoStartEnabled() {
  // Compared with the command built from the same silent flag that applyAutoStart writes, so a
  // change of that flag makes the stored value no longer count as ours.
  return autoStartValueIsOurs(readHKCU(kRunKey, kRunValue), programPath(), autostartSilent.load());
}

void applyAutoStart(bool on) {
  win::regKey run;
  // The Run key is only opened, never created; if it cannot be opened, nothing is written or
  // deleted.
  if (!run.open(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE | KEY_SET_VALUE)) return;
  if (on) run.setString(kRunValue, autoStartCommand());
  else run.deleteValue(kRunValue);
}

}  // namespace bdx
