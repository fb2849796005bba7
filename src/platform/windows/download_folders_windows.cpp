#include <windows.h>

#include <cwctype>
#include <vector>

#include "platform/download_folders.h"
#include "platform/platform.h"

namespace bdx::platform {

namespace {

// A path compared as Windows compares names: without case, with one kind of
// separator, without the "\\?\" prefix that resolving may add.
std::wstring folded(const fs::path& p) {
  std::wstring s = p.lexically_normal().native();
  if (s.rfind(L"\\\\?\\", 0) == 0) s.erase(0, 4);
  for (wchar_t& c : s) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
  while (s.size() > 3 && s.back() == L'\\') s.pop_back();
  return s;
}

bool within(const std::wstring& p, const std::wstring& base) {
  if (base.empty() || p.compare(0, base.size(), base) != 0) return false;
  return p.size() == base.size() || p[base.size()] == L'\\' || base.back() == L'\\';
}

std::wstring envFolder(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return L"";
  fs::path p(std::wstring(buf, n));
  return p.is_absolute() ? folded(p) : L"";
}

std::vector<std::wstring> forms(const fs::path& p) {
  std::vector<std::wstring> out{folded(p)};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (!ec && folded(real) != out[0]) out.push_back(folded(real));
  return out;
}

}  // namespace

FolderRisk downloadFolderRisk(const std::string& folder) {
  const fs::path given = pathFromUtf8(folder);
  if (!given.is_absolute()) return FolderRisk::None;
  const std::wstring profile = envFolder(L"USERPROFILE");
  // The roaming and local application data (the Startup folder is in the
  // first), wherever they were moved.
  const std::wstring appData[] = {envFolder(L"APPDATA"), envFolder(L"LOCALAPPDATA")};
  const std::wstring system[] = {envFolder(L"SystemRoot"),       envFolder(L"windir"),
                                 envFolder(L"ProgramFiles"),     envFolder(L"ProgramFiles(x86)"),
                                 envFolder(L"ProgramW6432"),     envFolder(L"ProgramData")};
  // The user's temporary folder lies inside AppData, but nothing runs what is
  // put there by itself.
  wchar_t tempBuf[MAX_PATH + 1] = {};
  const DWORD tempLen = GetTempPathW(MAX_PATH + 1, tempBuf);
  const std::wstring temp = tempLen > 0 && tempLen <= MAX_PATH ? folded(fs::path(std::wstring(tempBuf, tempLen))) : L"";
  for (const std::wstring& p : forms(given)) {
    if (within(p, temp)) continue;
    for (const auto& a : appData)
      if (within(p, a)) return FolderRisk::Hidden;
    if (!profile.empty() && within(p, profile) && p.size() > profile.size()) {
      // Every folder on the way down from the profile: none may start with
      // "." or be marked hidden (AppData is).
      fs::path walk(profile);
      for (const auto& part : fs::path(p.substr(profile.size() + 1))) {
        if (!part.empty() && part.native()[0] == L'.') return FolderRisk::Hidden;
        walk /= part;
        DWORD attrs = GetFileAttributesW(walk.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN)) return FolderRisk::Hidden;
      }
      continue;
    }
    for (const auto& s : system)
      if (within(p, s)) return FolderRisk::System;
  }
  return FolderRisk::None;
}

}  // namespace bdx::platform
