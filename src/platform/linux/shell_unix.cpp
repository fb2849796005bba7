// Opening pages, folders and files through the desktop's opener.
#include "platform/desktop.h"
#include "platform/platform.h"

namespace bdx {

void openBrowser(const std::string& url) { platform::spawnDetached({"xdg-open", url}); }
void openFolder(const std::string& folder) { platform::spawnDetached({"xdg-open", folder}); }
bool shellOpen(const std::string& target) { return platform::spawnDetached({"xdg-open", target}); }
bool openLocalFile(const std::string& path) { return shellOpen(path); }

}  // namespace bdx
