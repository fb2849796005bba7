/*
 * Builds the registry writes for URL schemes, the .torrent extension and log-on start, and matches
 * stored values against this program's path. The functions only return key and value lists or
 * booleans; none of them reads or writes the registry.
 */
#include "desktop/assoc_rules.h"

#include "base/utf16.h"

namespace bdx {

std::string openCommand(const std::string& program) {
  if (program.empty()) return "";
  // For example, C:\App\b.exe becomes "C:\App\b.exe" "%1".
  return "\"" + program + "\" \"%1\"";
}

std::vector<regKeyWrite> schemeAssocWrites(const std::string& scheme, const std::string& friendly,
                                           const std::string& program) {
  // For example, scheme "magnet" gives Software\Classes\magnet; its empty "URL Protocol" value
  // marks the key as a URL scheme for Windows.
  const std::string key = "Software\\Classes\\" + scheme;
  return {
      {key, {{"", "URL:" + friendly}, {"URL Protocol", ""}}},
      {key + "\\shell\\open\\command", {{"", openCommand(program)}}},
  };
}

std::vector<regKeyWrite> torrentAssocWrites(const std::string& program) {
  return {
      {kTorrentExtKey, {{"", kTorrentProgId}, {"Content Type", "application/x-bittorrent"}}},
      {"Software\\Classes\\Brindlex.torrent", {{"", "Torrent 文件"}}},
      {"Software\\Classes\\Brindlex.torrent\\DefaultIcon", {{"", program + ",0"}}},
      {kTorrentCommandKey, {{"", openCommand(program)}}},
  };
}

bool commandPointsToUs(const std::optional<std::string>& command, const std::string& program) {
  if (!command || program.empty()) return false;
  // This is a case-insensitive substring test, so a command with extra arguments or different
  // letter case still counts.
  return lowerForCompare(*command).find(lowerForCompare(program)) != std::string::npos;
}

bool torrentPointsToUs(const std::optional<std::string>& userChoiceProgId,
                       const std::optional<std::string>& extensionDefault, bool commandIsOurs) {
  // A missing or empty UserChoice does not count against us; any other ProgId means the user
  // picked another program.
  if (userChoiceProgId && !userChoiceProgId->empty() && *userChoiceProgId != kTorrentProgId) return false;
  if (!extensionDefault || *extensionDefault != kTorrentProgId) return false;
  return commandIsOurs;
}

std::string autoStartCommand(const std::string& program, bool silent) {
  if (program.empty()) return "";
  return "\"" + program + "\"" + (silent ? " --tray" : "");
}

bool autoStartValueIsOurs(const std::optional<std::string>& value, const std::string& program, bool silent) {
  if (!value || value->empty()) return false;
  // This is an exact match, so a value written with the other silent setting is not counted as
  // ours.
  return *value == autoStartCommand(program, silent);
}

}  // namespace bdx
