// A real nginx on 127.0.0.1 serving a temporary folder.
#pragma once

#include <string>

#include "support/process.h"

namespace bdxtest {

class Nginx {
 public:
  // extraServerConfig goes inside the server block (extra locations).
  explicit Nginx(const std::string& extraServerConfig = "");
  ~Nginx();
  const fs::path& root() const { return www_; }
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // Puts a file under the served root and returns its URL.
  std::string serve(const std::string& relPath, const std::string& data);

 private:
  TempDir dir_;
  fs::path www_;
  int port_;
  Process proc_;
};

}  // namespace bdxtest
