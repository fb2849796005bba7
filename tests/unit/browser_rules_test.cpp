// Browser extension help: the browser table, the program-file search order,
// and the messages.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/browser_rules.h"
#include "desktop/desktop.h"

using namespace bdx;

namespace {

// Stands in for the registry, the environment and the file system. Each lookup reads one of the
// three maps, and search() hands the code under test lambdas that capture this.
struct FakeSystem {
  std::map<std::string, std::string> appPaths;  // "HKCU|chrome.exe" -> value
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  // The lambdas capture this, so the returned browserSearch must not outlive the FakeSystem. Each
  // check calls search() anew after the maps change.
  browserSearch search() {
    browserSearch s;
    s.appPath = [this](const std::string& hive, const std::string& exe) -> std::optional<std::string> {
      auto it = appPaths.find(hive + "|" + exe);
      if (it == appPaths.end()) return std::nullopt;
      return it->second;
    };
    // Unset variables read as empty strings, which the last case relies on.
    s.env = [this](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
    s.exists = [this](const std::string& p) { return files.count(p) > 0; };
    // Joins with a backslash, so expected paths are written in Windows form.
    s.join = [](const std::string& d, const std::string& sub) { return d + "\\" + sub; };
    return s;
  }
};

}  // namespace

TEST(BrowserTable, KeysNamesPagesAndFolders) {
  // Each supported key resolves, and its name equals the display-name helper's result.
  for (const char* key : {"chrome", "edge", "firefox"}) {
    const browserInfo* b = browserByKey(key);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, browserDisplayName(key));
  }
  EXPECT_STREQ(browserByKey("chrome")->extPage, "chrome://extensions");
  EXPECT_STREQ(browserByKey("edge")->extPage, "edge://extensions");
  EXPECT_STREQ(browserByKey("firefox")->extPage, "about:debugging#/runtime/this-firefox");
  EXPECT_STREQ(browserByKey("firefox")->extFolder, "extension-firefox");
  EXPECT_STREQ(browserByKey("edge")->extFolder, "extension");
  EXPECT_EQ(browserByKey("safari"), nullptr);
  // Keys match case-sensitively, and an unknown browser gives null.
  EXPECT_EQ(browserByKey("Chrome"), nullptr);
}

TEST(BrowserSearch, FirstExistingCandidateInOrder) {
  const browserInfo& chrome = *browserByKey("chrome");
  FakeSystem sys;
  sys.env = {{"ProgramFiles", "C:\\PF"}, {"ProgramFiles(x86)", "C:\\PF86"}, {"LocalAppData", "C:\\U\\Local"}};
  // No file exists yet, so the search gives an empty string.
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "");

  // Installed per user only: found below LocalAppData.
  sys.files.insert("C:\\U\\Local\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "C:\\U\\Local\\Google\\Chrome\\Application\\chrome.exe");
  sys.files.insert("C:\\PF86\\Google\\Chrome\\Application\\chrome.exe");
  // Each newly present folder is preferred over those found before: ProgramFiles, then
  // ProgramFiles(x86), then LocalAppData.
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe");
  sys.files.insert("C:\\PF\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "C:\\PF\\Google\\Chrome\\Application\\chrome.exe");

  // App Paths come first; a stale entry is passed over.
  sys.appPaths["HKLM-WOW6432|chrome.exe"] = "C:\\W\\chrome.exe";
  // An App Paths entry whose file exists beats every folder candidate.
  sys.files.insert("C:\\W\\chrome.exe");
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "C:\\W\\chrome.exe");
  // Once both entries exist, the HKLM entry is preferred over the WOW6432 one.
  sys.appPaths["HKLM|chrome.exe"] = "C:\\M\\chrome.exe";
  sys.files.insert("C:\\M\\chrome.exe");
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "C:\\M\\chrome.exe");
  // This entry's file is missing, so the search passes over it and keeps the HKLM result.
  sys.appPaths["HKCU|chrome.exe"] = "C:\\deleted\\chrome.exe";
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "C:\\M\\chrome.exe");
  // An empty value is passed over like a stale one.
  sys.appPaths["HKCU|chrome.exe"] = "";
  EXPECT_EQ(findBrowserExeWith(chrome, sys.search()), "C:\\M\\chrome.exe");

  // Unset variables are skipped, not joined onto an empty folder.
  FakeSystem bare;
  // Only the path an empty ProgramFiles would produce exists, so finding nothing shows the unset
  // variable was skipped.
  bare.files.insert("\\Mozilla Firefox\\firefox.exe");
  EXPECT_EQ(findBrowserExeWith(*browserByKey("firefox"), bare.search()), "");
}

// Each outcome has its own message, and every one but FolderMissing embeds the browser's name.
TEST(BrowserMessages, OnePerOutcome) {
  EXPECT_EQ(browserExtMessage(browserOutcome::FolderMissing, "Edge"),
            "扩展文件夹不存在，安装包可能不完整，请重新解压完整安装包");
  EXPECT_EQ(browserExtMessage(browserOutcome::NotFound, "Firefox"), "未找到 Firefox，已打开扩展文件夹");
  EXPECT_EQ(browserExtMessage(browserOutcome::StartFailed, "Chrome"), "未能启动 Chrome，已打开扩展文件夹");
  EXPECT_EQ(browserExtMessage(browserOutcome::StartedCopied, "Chrome"), "已打开 Chrome 扩展页，文件夹路径已复制");
  EXPECT_EQ(browserExtMessage(browserOutcome::StartedNotCopied, "Edge"), "已打开 Edge 扩展页和扩展文件夹");
}
