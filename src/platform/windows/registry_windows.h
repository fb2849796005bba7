// Small helpers over the registry: string values in UTF-8.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace bdx::win {

// The string value `name` (empty: the key's default value) of a key; nothing
// when the key or value cannot be read or is not a string.
std::optional<std::string> regReadString(HKEY root, const std::string& key, const std::string& name,
                                         REGSAM extra = 0);

// An open key, closed on every way out.
class regKey {
 public:
  regKey() = default;
  ~regKey() { close(); }
  regKey(const regKey&) = delete;
  regKey& operator=(const regKey&) = delete;
  // Creates the key when missing; false on failure.
  bool create(HKEY root, const std::string& key, REGSAM access);
  bool open(HKEY root, const std::string& key, REGSAM access);
  std::optional<std::string> readString(const std::string& name) const;
  bool setString(const std::string& name, const std::string& data);
  bool deleteValue(const std::string& name);
  void close();

 private:
  HKEY h_ = nullptr;
};

}  // namespace bdx::win
