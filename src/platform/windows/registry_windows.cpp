/*
 * Wraps one registry key handle in regKey. create and open release any key already held. The value
 * operations fail when no key is open. Names and data pass through widenNoNul, so text it refuses
 * is never sent to the registry. regReadString opens a key and reads a single string value.
 */
#include "platform/windows/registry_windows.h"

#include <vector>

#include "platform/windows/wintext.h"

namespace bdx::win {

bool regKey::create(HKEY root, const std::string& key, REGSAM access) {
  close();
  auto wkey = widenNoNul(key);
  if (!wkey) return false;
  return RegCreateKeyExW(root, wkey->c_str(), 0, nullptr, 0, access, nullptr, &h_, nullptr) == ERROR_SUCCESS;
}

bool regKey::open(HKEY root, const std::string& key, REGSAM access) {
  close();
  auto wkey = widenNoNul(key);
  if (!wkey) return false;
  return RegOpenKeyExW(root, wkey->c_str(), 0, access, &h_) == ERROR_SUCCESS;
}

std::optional<std::string> regKey::readString(const std::string& name) const {
  if (!h_) return std::nullopt;
  auto wname = widenNoNul(name);
  if (!wname) return std::nullopt;
  DWORD type = 0, size = 0;
  // The first query returns only the type and byte size. Types other than REG_SZ and REG_EXPAND_SZ
  // give nothing, and expandable text comes back unexpanded.
  if (RegQueryValueExW(h_, wname->c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // One spare wchar_t at the end is zero, so a value stored without a terminator still ends in
  // NUL.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(h_, wname->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
      ERROR_SUCCESS)
    return std::nullopt;
  size_t n = got / sizeof(wchar_t);
  // The stored terminator is not part of the text.
  while (n > 0 && buf[n - 1] == L'\0') --n;
  return narrow(std::wstring_view(buf.data(), n));
}

bool regKey::setString(const std::string& name, const std::string& data) {
  if (!h_) return false;
  auto wname = widenNoNul(name);
  auto wdata = widenNoNul(data);
  if (!wname || !wdata) return false;
  return RegSetValueExW(h_, wname->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wdata->c_str()),
                        static_cast<DWORD>((wdata->size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool regKey::deleteValue(const std::string& name) {
  if (!h_) return false;
  auto wname = widenNoNul(name);
  return wname && RegDeleteValueW(h_, wname->c_str()) == ERROR_SUCCESS;
}

void regKey::close() {
  if (h_) {
    RegCloseKey(h_);
    h_ = nullptr;
  }
}

std::optional<std::string> regReadString(HKEY root, const std::string& key, const std::string& name, REGSAM extra) {
  regKey k;
  // extra is ORed into the read right.
  if (!k.open(root, key, KEY_QUERY_VALUE | extra)) return std::nullopt;
  return k.readString(name);
}

}  // namespace bdx::win
