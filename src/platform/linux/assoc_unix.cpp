// Default-handler registration and log-on autostart through freedesktop
// desktop entries.
#include <sys/stat.h>

#include <fstream>

#include "api/assoc_cache.h"
#include "app/process_values.h"
#include "engine/strutil.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

namespace {

// The three types that applyDefaultTool claims and defaultAssocParts asks about; the MimeType line
// written into the entry lists the same three.
const char* const kAssocMimeTypes[] = {"application/x-bittorrent", "x-scheme-handler/magnet",
                                       "x-scheme-handler/brindlex"};

// These are the user's own folders, so the entries affect only this account.
fs::path applicationsDir() { return platform::homeDir() / ".local" / "share" / "applications"; }
fs::path assocDesktopPath() { return applicationsDir() / "brindlex.desktop"; }
fs::path autostartDir() { return platform::homeDir() / ".config" / "autostart"; }
fs::path autostartFile() { return autostartDir() / "brindlex.desktop"; }

// Creates every missing level, but chmod gives mode 0755 only to the last one. The result is
// whether a directory stands there afterwards, and a creation error means false.
bool makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  ::chmod(dir.c_str(), 0755);
  return fs::is_directory(dir, ec);
}

// Replaces any earlier entry. When the file cannot be opened, nothing is written and the caller is
// not told.
void writeEntry(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return;
  f << text;
  f.close();
  ::chmod(path.c_str(), 0644);
}

// The program's path as one quoted argument of an Exec line. Ordinary paths stay
// as they are; the characters that the desktop-entry format gives a meaning are
// escaped so no path can change what the line runs.
std::string execQuoted(const fs::path& exe) {
  // Each special character goes through both escapings of the desktop-entry format: a `$` in the
  // path is written to the file as `\\$`, and `%` is doubled so it cannot be read as a field code.
  // For example, /opt/50%/bx becomes "/opt/50%%/bx". Line breaks are dropped.
  std::string out = "\"";
  for (char c : platform::pathToUtf8(exe)) {
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': case '\r': break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Runs one xdg-mime process per query. A program that fails to start or exits non-zero counts as
// "not us".
bool mimeDefaultIsUs(const std::string& mime) {
  auto r = platform::runProgram({"xdg-mime", "query", "default", mime});
  if (!r.started || r.exitCode != 0) return false;
  return trim(r.output) == "brindlex.desktop";
}

}  // namespace

// Without a known executable path there is nothing to put in Exec, so nothing is registered.
void applyDefaultTool() {
  auto exe = platform::executablePath();
  if (!exe) return;
  if (makeDirs(applicationsDir())) {
    writeEntry(assocDesktopPath(),
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Brindlex\n"
               "Comment=多线程下载管理器\n"
               "Exec=" + execQuoted(*exe) + " %U\n"
               "Icon=brindlex\n"
               "Terminal=false\n"
               "NoDisplay=true\n"
               "MimeType=application/x-bittorrent;x-scheme-handler/magnet;x-scheme-handler/brindlex;\n");
  }
  // These calls still run when the entry could not be written.
  for (const char* mime : kAssocMimeTypes)
    platform::runProgram({"xdg-mime", "default", "brindlex.desktop", mime});
  // Rebuilds the folder's MIME cache so the new entry is seen.
  platform::runProgram({"update-desktop-database", platform::pathToUtf8(applicationsDir())});
  invalidateAssocCache();
}

// Each part is asked on its own, which makes three process runs per call.
AssocParts defaultAssocParts() {
  AssocParts p;
  p.magnet = mimeDefaultIsUs("x-scheme-handler/magnet");
  p.torrent = mimeDefaultIsUs("application/x-bittorrent");
  p.protocol = mimeDefaultIsUs("x-scheme-handler/brindlex");
  return p;
}

bool autoStartEnabled() {
  std::error_code ec;
  // Uses symlink_status so that a link whose target is gone still counts as an entry; any error
  // reads as disabled.
  return fs::symlink_status(autostartFile(), ec).type() != fs::file_type::not_found && !ec;
}

void applyAutoStart(bool on) {
  if (!on) {
    std::error_code ec;
    // A missing file is not an error here; failures are ignored.
    fs::remove(autostartFile(), ec);
    return;
  }
  auto exe = platform::executablePath();
  if (!exe || !makeDirs(autostartDir())) return;
  std::string exec = "Exec=" + execQuoted(*exe);
  // The option goes after the closing quote, so it is a separate argument.
  if (autostartSilent.load()) exec += " --tray";
  writeEntry(autostartFile(),
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Brindlex\n" +
                 exec +
                 "\n"
                 "Terminal=false\n"
                 "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace bdx
