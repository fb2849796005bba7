// The Linux form of the browser-extension help: open the folder, explain.
#include "desktop/desktop.h"

namespace bdx {

std::string extensionDirFor(const std::string& key);

browserExtResult openBrowserExtensions(const std::string& browserKey) {
  browserExtResult r;
  r.browser = browserKey;
  r.name = browserDisplayName(browserKey);
  r.folder = extensionDirFor(browserKey);
  if (!r.folder.empty()) openFolder(r.folder);
  r.message = "已打开扩展文件夹（请在浏览器扩展页里选择它）";
  return r;
}

}  // namespace bdx
