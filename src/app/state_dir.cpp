#include "app/state_dir.h"

#include <fstream>

#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

std::string resolveStateDir() {
  if (auto exe = platform::executablePath()) {
    fs::path dir = exe->parent_path();
    fs::path probe = dir / ".valtrune-write-test";
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (f) {
      f.close();
      std::error_code ec;
      fs::remove(probe, ec);
      return platform::pathToUtf8(dir);
    }
  }
  fs::path home = platform::homeDir() / ".valtrune";
  std::error_code ec;
  fs::create_directories(home, ec);
  fs::permissions(home, fs::perms(0755), fs::perm_options::replace, ec);
  return platform::pathToUtf8(home);
}

}  // namespace bdx
