// Temporary folders and small file helpers for tests.
#pragma once

#include <filesystem>
#include <string>

namespace bdxtest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p);
void writeFile(const fs::path& p, const std::string& data);
std::string sha256File(const fs::path& p);
std::string sha256Of(const std::string& data);
// Deterministic pseudo-random bytes, so a corrupted range shows in the digest.
std::string randomData(size_t n, uint32_t seed);
// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// Whether something listens on 127.0.0.1 at `port`.
bool canConnect(int port);

}  // namespace bdxtest
