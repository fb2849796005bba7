/*
 * Mounts a tmpfs of the given size over a fresh TempDir, recording strerror instead of throwing
 * when mount fails.
 */
#include "support/tmpfs.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace bdxtest {

Tmpfs::Tmpfs(const std::string& size) {
  std::string opts = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted_ = true;
  else error_ = std::strerror(errno);
}

Tmpfs::~Tmpfs() {
  // A detached unmount runs before dir_ is destroyed, so its folder can be removed.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace bdxtest
