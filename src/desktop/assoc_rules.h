// What the Windows registration writes and how a stored command is recognised
// as this program's; the registry access itself lives in the Windows build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bdx {

// Keys below HKEY_CURRENT_USER.
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "Brindlex";
inline constexpr const char* kMagnetCommandKey = "Software\\Classes\\magnet\\shell\\open\\command";
inline constexpr const char* kProtocolCommandKey = "Software\\Classes\\brindlex\\shell\\open\\command";
inline constexpr const char* kTorrentExtKey = "Software\\Classes\\.torrent";
inline constexpr const char* kTorrentProgId = "Brindlex.torrent";
inline constexpr const char* kTorrentCommandKey = "Software\\Classes\\Brindlex.torrent\\shell\\open\\command";
inline constexpr const char* kTorrentUserChoiceKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.torrent\\UserChoice";

// One string value to write; an empty name is the key's (default) value.
struct regValue {
  std::string name;
  std::string data;
};
// One key and the values written into it; keys are created in this order and
// a key that cannot be created is skipped with its values.
struct regKeyWrite {
  std::string key;
  std::vector<regValue> values;
};

// "\"<program>\" \"%1\"", or empty when the program's path is unknown.
std::string openCommand(const std::string& program);

// A URL scheme: the scheme key, then its open command key (written only when
// the scheme key could be created).
std::vector<regKeyWrite> schemeAssocWrites(const std::string& scheme, const std::string& friendly,
                                           const std::string& program);
// .torrent and its program class: four keys, each on its own.
std::vector<regKeyWrite> torrentAssocWrites(const std::string& program);

// A stored open command names this program when it contains the program's
// path in any letter case.
bool commandPointsToUs(const std::optional<std::string>& command, const std::string& program);
// .torrent is ours unless the user chose another program in the shell, and
// only when the class key and its command are ours.
bool torrentPointsToUs(const std::optional<std::string>& userChoiceProgId,
                       const std::optional<std::string>& extensionDefault, bool commandIsOurs);

// The log-on command: the quoted program path, with " --tray" for a silent start.
std::string autoStartCommand(const std::string& program, bool silent);
// The Run value is this program's exactly when it equals the command as it would be written now.
bool autoStartValueIsOurs(const std::optional<std::string>& value, const std::string& program, bool silent);

}  // namespace bdx
