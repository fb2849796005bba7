// A small tmpfs mounted over a test's folder: another file system for moves,
// and a small one to run full. Needs root in a private mount namespace
// (scripts/test.sh runs the suite in one).
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace bdxtest {

class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size = "16m");
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace bdxtest
