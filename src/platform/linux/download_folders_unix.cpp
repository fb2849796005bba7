#include "platform/download_folders.h"

#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace bdx::platform {

namespace {

// `p` is `base` or lies below it (both lexically normal and absolute).
bool within(const fs::path& p, const fs::path& base) {
  if (base.empty()) return false;
  const fs::path rel = p.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

fs::path envFolder(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  fs::path p = v && *v ? fs::path(v) : fallback;
  return p.is_absolute() ? p.lexically_normal() : fallback.lexically_normal();
}

// Both the path as given and the one it resolves to.
std::vector<fs::path> forms(const fs::path& p) {
  std::vector<fs::path> out{p.lexically_normal()};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (!ec && real != out[0]) out.push_back(real.lexically_normal());
  return out;
}

}  // namespace

FolderRisk downloadFolderRisk(const std::string& folder) {
  const fs::path given = pathFromUtf8(folder);
  if (!given.is_absolute()) return FolderRisk::None;
  const fs::path home = homeDir();
  // A home folder that is the root (none known) holds everything: no home then.
  const bool noHome = home.empty() || home.lexically_normal() == home.root_path();
  const std::vector<fs::path> homes = noHome ? std::vector<fs::path>{} : forms(home);
  const fs::path config = envFolder("XDG_CONFIG_HOME", home / ".config");
  std::vector<fs::path> desktopFolders{config, envFolder("XDG_DATA_HOME", home / ".local/share")};
  // Autostart entries of the user and of the whole system.
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  for (size_t start = 0; start <= list.size();) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    fs::path d(list.substr(start, colon - start));
    if (d.is_absolute()) desktopFolders.push_back((d / "autostart").lexically_normal());
    start = colon + 1;
  }
  static const char* const kSystem[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
  // Where drives and temporary files of anyone live, inside those.
  static const char* const kOpen[] = {"/run/media", "/var/tmp"};

  for (const fs::path& p : forms(given)) {
    for (const fs::path& d : desktopFolders)
      for (const fs::path& f : forms(d))
        if (within(p, f)) return FolderRisk::Hidden;
    bool inHome = false;
    for (const fs::path& h : homes) {
      if (!within(p, h)) continue;
      inHome = true;
      for (const auto& part : p.lexically_relative(h))
        if (!part.empty() && part.native()[0] == '.' && part != ".") return FolderRisk::Hidden;
    }
    if (inHome) continue;  // a home folder may sit below /var or /run
    if (p == p.root_path()) return FolderRisk::System;
    bool open = false;
    for (const char* o : kOpen) open = open || within(p, o);
    if (open) continue;
    for (const char* s : kSystem)
      if (within(p, s)) return FolderRisk::System;
  }
  return FolderRisk::None;
}

}  // namespace bdx::platform
