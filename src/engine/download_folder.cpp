/*
 * Returns a refusal when the folder is not an absolute path, or when the platform rates it hidden
 * or system; the last two messages end with the folder itself.
 */
#include "engine/download_folder.h"

#include "platform/download_folders.h"
#include "platform/platform.h"

namespace bdx {

std::optional<std::string> downloadFolderRefusal(const std::string& folder) {
  if (!platform::pathFromUtf8(folder).is_absolute()) return std::string(kFolderNotAbsolute);
  switch (platform::downloadFolderRisk(folder)) {
    case platform::FolderRisk::Hidden: return kHiddenFolderRefused + folder;
    case platform::FolderRisk::System: return kSystemFolderRefused + folder;
    case platform::FolderRisk::None: break;
  }
  return std::nullopt;
}

}  // namespace bdx
