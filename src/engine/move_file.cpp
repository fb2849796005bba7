#include "engine/move_file.h"

#include "base/strutil.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace bdx {

std::optional<std::string> moveFile(const std::string& src, const std::string& dst) {
  std::string err;
  switch (platform::renameNoReplace(src, dst, err)) {
    case platform::RenameResult::Ok:
      return std::nullopt;
    case platform::RenameResult::Exists:
      return err;
    case platform::RenameResult::Failed:
      break;  // another volume, say: copy instead
  }

  const auto dstPath = platform::pathFromUtf8(dst);
  const std::string dir = platform::pathToUtf8(dstPath.parent_path());
  // A hidden name of our own beside the target: a copy cut short is never
  // mistaken for the file, and the rename below is atomic within the folder.
  const std::string tmp = platform::pathToUtf8(
      dstPath.parent_path() /
      platform::pathFromUtf8("." + platform::pathToUtf8(dstPath.filename()) + "." +
                             hexLower(platform::randomBytes(4)) + ".vtmove"));
  if (!platform::copyToNewFileSynced(src, tmp, err)) return err;
  if (platform::renameNoReplace(tmp, dst, err) != platform::RenameResult::Ok) {
    std::string ignored;
    platform::removeFile(tmp, ignored);
    return err;
  }
  platform::syncDir(dir);
  if (!platform::removeFile(src, err)) {
    // The source stays, so the copy goes: a failed move leaves one file, where it was.
    std::string ignored;
    platform::removeFile(dst, ignored);
    return err;
  }
  return std::nullopt;
}

}  // namespace bdx
