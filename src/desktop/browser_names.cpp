// The browser keys shared by both builds' extension help.
#include "desktop/desktop.h"
#include "platform/platform.h"

namespace bdx {

std::string browserDisplayName(const std::string& key) {
  if (key == "chrome") return "Chrome";
  if (key == "edge") return "Edge";
  if (key == "firefox") return "Firefox";
  return "";
}

// The extension folder beside the program: Firefox has its own.
std::string extensionDirFor(const std::string& key) {
  auto exe = platform::executablePath();
  if (!exe) return "";
  return platform::pathToUtf8(exe->parent_path() / (key == "firefox" ? "extension-firefox" : "extension"));
}

}  // namespace bdx
