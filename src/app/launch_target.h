// What the process was started to open: a magnet link, a .torrent file, or a
// link carried by a brindlex: address.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bdx {

class Manager;

struct launchTarget {
  std::string kind;   // "magnet", "torrent" or "url"
  std::string value;  // the link, or the path of the .torrent file
};

// The first launch target among the non-option arguments.
std::optional<launchTarget> extractLaunchTarget(const std::vector<std::string>& args);
// The link carried by a brindlex: address (the text after the scheme), or empty.
std::string parseProtocolPayload(const std::string& payload);
// A command-line argument as the start-up log keeps it: a link (also one in a
// brindlex: address) only as linkForLog shows it; anything else as it is.
std::string argumentForLog(const std::string& arg);
inline constexpr size_t kMaxTorrentBytes = 16u * 1024 * 1024;
// The bytes of a .torrent file named on the command line; nothing when it
// cannot be read or is larger than any torrent.
std::optional<std::string> readTorrentFile(const std::string& path);

// Opens a target in this process; errors are ignored.
void applyLaunchTarget(Manager& m, const launchTarget& t);

}  // namespace bdx
