#include "engine/own_files.h"

#include <filesystem>

#include "engine/filename.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

bool pathTaken(const std::string& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(platform::pathFromUtf8(path), ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

std::string cleanDir(const std::string& dir) {
  fs::path n = platform::pathFromUtf8(dir).lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return platform::pathToUtf8(n);
}

std::string ownFileOf(const taskData& d) {
  if (d.isBT() || !isPlainFilename(d.Filename)) return "";
  const bool done = d.Status == status::Done;
  const std::string path = joinPath(d.Dir, d.Filename) + (done ? "" : kPartSuffix);
  const std::string id = platform::fileIdentity(path);
  if (id.empty()) return "";
  if (!d.FileID.empty()) return platform::sameFileIdentity(d.FileID, id, false) ? path : "";
  // Records of older versions carry no identity. A finished task's file got a
  // name that was free when it completed; an unfinished task's partial file is
  // its own once the task has counted bytes in it.
  return done || segmentsDone(d) > 0 ? path : "";
}

std::string ownPartialOf(const taskData& d) { return d.Status == status::Done ? "" : ownFileOf(d); }

std::string finishedContentOf(const taskData& d) {
  if (d.Status != status::Done) return "";
  if (!d.isBT()) return ownFileOf(d);
  // A torrent placed before roots were recorded lies under its name.
  const std::string root = d.BTRoot.empty() ? d.Filename : d.BTRoot;
  return isPlainFilename(root) ? joinPath(d.Dir, root) : "";
}

bool nameFreeOnDiskFor(const taskData& d, const std::string& name) {
  const std::string final = joinPath(d.Dir, name);
  const std::string own = name == d.Filename ? ownFileOf(d) : "";
  if (pathTaken(final) && own != final) return false;
  const std::string part = final + kPartSuffix;
  return !pathTaken(part) || own == part;
}

}  // namespace bdx
