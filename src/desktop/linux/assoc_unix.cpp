// Default-handler registration and log-on autostart through freedesktop
// desktop entries.
#include <sys/stat.h>

#include <cerrno>

#include "api/assoc_cache.h"
#include "api/process_values.h"
#include "base/strutil.h"
#include "desktop/desktop.h"
#include "desktop/linux/desktop_entry.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

namespace {

const char* const kAssocMimeTypes[] = {"application/x-bittorrent", "x-scheme-handler/magnet",
                                       "x-scheme-handler/brindlex"};

fs::path applicationsDir() { return platform::homeDir() / ".local" / "share" / "applications"; }
fs::path assocDesktopPath() { return applicationsDir() / "brindlex.desktop"; }
fs::path autostartDir() { return platform::homeDir() / ".config" / "autostart"; }
fs::path autostartFile() { return autostartDir() / "brindlex.desktop"; }

// Creates the folder and its missing parents with mode 0755. Folders that
// already exist keep their mode: they belong to the user, not to us.
bool makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirs(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  ::chmod(dir.c_str(), 0755);  // whatever the user's mask took away
  return fs::is_directory(dir, ec);
}

// Writes a desktop entry whole (never half a file for the desktop to read) with
// mode 0644. Errors are ignored: the caller has nothing to report them to.
void writeEntry(const fs::path& path, const std::string& text) {
  const std::string p = platform::pathToUtf8(path), tmp = p + ".tmp";
  std::string err;
  if (!platform::writeFileAtomically(p, tmp, text, err, 0644)) {
    std::error_code ec;
    fs::remove(platform::pathFromUtf8(tmp), ec);
    return;
  }
  ::chmod(path.c_str(), 0644);
}

bool mimeDefaultIsUs(const std::string& mime) {
  auto r = platform::runProgram({"xdg-mime", "query", "default", mime});
  if (!r.started || r.exitCode != 0) return false;
  return trim(r.output) == "brindlex.desktop";
}

}  // namespace

void applyDefaultTool() {
  auto exe = platform::executablePath();
  if (!exe) return;
  if (makeDirs(applicationsDir())) writeEntry(assocDesktopPath(), handlerEntryText(platform::pathToUtf8(*exe)));
  for (const char* mime : kAssocMimeTypes)
    platform::runProgram({"xdg-mime", "default", "brindlex.desktop", mime});
  platform::runProgram({"update-desktop-database", platform::pathToUtf8(applicationsDir())});
  invalidateAssocCache();
}

AssocParts defaultAssocParts() {
  AssocParts p;
  p.magnet = mimeDefaultIsUs("x-scheme-handler/magnet");
  p.torrent = mimeDefaultIsUs("application/x-bittorrent");
  p.protocol = mimeDefaultIsUs("x-scheme-handler/brindlex");
  return p;
}

bool autoStartEnabled() {
  std::error_code ec;
  return fs::symlink_status(autostartFile(), ec).type() != fs::file_type::not_found && !ec;
}

void applyAutoStart(bool on) {
  if (!on) {
    std::error_code ec;
    fs::remove(autostartFile(), ec);
    return;
  }
  auto exe = platform::executablePath();
  if (!exe || !makeDirs(autostartDir())) return;
  writeEntry(autostartFile(), autostartEntryText(platform::pathToUtf8(*exe), autostartSilent.load()));
}

}  // namespace bdx
