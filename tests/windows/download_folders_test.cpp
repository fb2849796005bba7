// Folders downloads may not go into, as Windows has them: the profile's hidden
// folders (AppData with the Startup folder among them) and the Windows and
// program folders; and the program refusing them over its API.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/download_folder.h"
#include "platform/platform.h"
#include "support/win_support.h"

using namespace wt;

namespace {

std::string env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? U(std::wstring(buf, n)) : "";
}

std::wstring tempFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, buf);
  return buf;
}

fs::path lowered(const fs::path& p) {
  std::wstring w = p.native();
  std::transform(w.begin(), w.end(), w.begin(), ::towlower);
  return fs::path(w);
}

// "": allowed; else the start of the refusal.
std::string verdict(const fs::path& p) {
  auto why = bdx::downloadFolderRefusal(S(p));
  if (!why) return "";
  for (const char* m : {bdx::kHiddenFolderRefused, bdx::kSystemFolderRefused, bdx::kFolderNotAbsolute})
    if (why->rfind(m, 0) == 0) return m;
  return *why;
}

}  // namespace

TEST(WindowsDownloadFolders, HiddenProfileFoldersAndSystemFoldersAreRefused) {
  const fs::path profile = P(env(L"USERPROFILE")), appData = P(env(L"APPDATA")), local = P(env(L"LOCALAPPDATA"));
  const fs::path windows = P(env(L"SystemRoot"));
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(appData.empty());
  ASSERT_FALSE(windows.empty());
  const std::string hidden = bdx::kHiddenFolderRefused, sys = bdx::kSystemFolderRefused;
  // A folder of the profile that the user (or a program) marked hidden.
  const fs::path secret = profile / L"Secret Stuff";
  fs::create_directories(secret / L"inner");
  SetFileAttributesW(secret.c_str(), FILE_ATTRIBUTE_HIDDEN);
  struct Row {
    fs::path folder;
    std::string want;
  };
  for (const Row& r : std::initializer_list<Row>{
           {appData / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup", hidden},
           {lowered(appData) / L"Microsoft", hidden},
           {local / L"Programs", hidden},
           {profile / L".ssh", hidden},
           {profile / L"Downloads" / L".cache", hidden},
           {secret / L"inner", hidden},
           {profile / L"Downloads", ""},
           {P(U(tempFolder())) / L"bdx-dl", ""},  // inside AppData, but nothing runs from there
           {profile / L"Documents" / L"新建文件夹", ""},
           {profile, ""},
           {windows / L"System32", sys},
           {P(U(L"C:\\dl")), ""},
           {P(U(L"D:\\")), ""},
           {P("relative\\dir"), bdx::kFolderNotAbsolute},
       }) {
    EXPECT_EQ(verdict(r.folder), r.want) << S(r.folder);
  }
  SetFileAttributesW(secret.c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(secret);
}

TEST(WindowsDownloadFolders, TheProgramRefusesTheStartupFolder) {
  App app;
  app.start();
  ASSERT_TRUE(app.waitReady());
  const std::string startup = S(P(env(L"APPDATA")) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup");
  const std::string body = "{\"downloadDir\":" + nlohmann::json(startup).dump() + "}";
  Reply r = app.post("/api/settings", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, std::string(bdx::kHiddenFolderRefused) + startup + "\n");
  Reply ok = app.post("/api/settings", "{\"downloadDir\":" + nlohmann::json(S(app.downloads())).dump() + "}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  app.quit();
}

TEST(WindowsFiles, IdentityCarriesTheCreationTime) {
  TempDir tmp;
  const std::string path = S(tmp.path() / L"x.vtpart");
  bdx::platform::RandomAccessFile f;
  std::string err;
  ASSERT_TRUE(f.create(path, err)) << err;
  const std::string first = f.identity();
  ASSERT_NE(first.find(":c"), std::string::npos) << first;
  // The task's own writes keep it its own file; the identity recorded after
  // them is the one a resumed run finds.
  Sleep(1100);
  ASSERT_TRUE(f.writeAt("0123456789", 10, 0, err)) << err;
  ASSERT_TRUE(f.setLength(4096, err)) << err;
  f.sync();
  const std::string afterWrites = f.identity();
  EXPECT_TRUE(bdx::platform::sameFileIdentity(first, afterWrites, false));
  f.close();
  EXPECT_TRUE(bdx::platform::sameFileIdentity(afterWrites, bdx::platform::fileIdentity(path), true));
  fs::remove(P(path));
  Sleep(20);
  writeFile(P(path), "other");
  EXPECT_FALSE(bdx::platform::sameFileIdentity(afterWrites, bdx::platform::fileIdentity(path), true));
}
