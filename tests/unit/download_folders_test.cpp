// Which folders downloads may go into.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/download_folder.h"
#include "support/temp_dir.h"

namespace {

using namespace bdx;
namespace fs = std::filesystem;

// Runs with HOME and the XDG variables set as given (an empty value unsets).
class DownloadFolders : public ::testing::Test {
 protected:
  // The four variables are saved first so TearDown can put each back. The fake home gets real
  // .config/autostart and Downloads folders so the later tests can link into them.
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS"}) {
      const char* was = std::getenv(v);
      saved_.emplace_back(v, was ? std::optional<std::string>(was) : std::nullopt);
    }
    home = fs::path(dir.path()) / "home";
    fs::create_directories(home / ".config" / "autostart");
    fs::create_directories(home / "Downloads");
    set("HOME", home.string());
    set("XDG_CONFIG_HOME", "");
    set("XDG_DATA_HOME", "");
    set("XDG_CONFIG_DIRS", "");
  }
  void TearDown() override {
    // A variable that was unset before the test becomes an empty value here, which unsets it
    // again.
    for (const auto& [name, value] : saved_) set(name, value.value_or(""));
  }
  static void set(const std::string& name, const std::string& value) {
    // An empty value unsets the variable, so a test cannot set one to the empty string.
    if (value.empty()) ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }
  // "": allowed; else the start of the refusal.
  static std::string verdict(const fs::path& p) {
    // A refusal is the matching prefix followed by the folder. verdict reduces it to the prefix so
    // the rows stay fixed, and returns any other refusal whole.
    auto why = downloadFolderRefusal(p.string());
    if (!why) return "";
    for (const char* m : {kHiddenFolderRefused, kSystemFolderRefused, kFolderNotAbsolute})
      if (why->rfind(m, 0) == 0) return m;
    return *why;
  }

  bdxtest::TempDir dir;
  fs::path home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DownloadFolders, HiddenAndSystemFoldersAreRefused) {
  const std::string hidden = kHiddenFolderRefused, sys = kSystemFolderRefused;
  struct Row {
    fs::path folder;
    std::string want;
  };
  // Under home, a folder is refused as hidden when any part starts with a dot, even after ".." is
  // resolved, and "..." counts too. /etc/xdg/autostart is reported as hidden, not as system. /etc,
  // /usr, /var/spool and the root are system folders, while /var/tmp, /run/media, /tmp and /srv
  // are allowed.
  for (const Row& r : std::initializer_list<Row>{
           {home / "Downloads", ""},
           {home, ""},
           {home / "Downloads" / "new" / "deeper", ""},
           {home / ".config" / "autostart", hidden},
           {home / ".config", hidden},
           {home / ".local" / "share" / "applications", hidden},
           {home / ".ssh", hidden},
           {home / "Downloads" / ".hidden" / "x", hidden},
           {home / "Downloads" / ".." / ".bashrc.d", hidden},
           {home / "..." , hidden},
           {"/etc/xdg/autostart", hidden},
           {"/etc", sys},
           {"/etc/cron.d", sys},
           {"/usr/local/bin", sys},
           {"/var/spool/cron", sys},
           {"/", sys},
           {"/var/tmp/dl", ""},
           {"/run/media/usb", ""},
           {"/tmp/dl", ""},
           {"/srv/files", ""},
           {"/media/disk/.trash-1000", ""},  // hidden folders elsewhere are the user's own
           {"relative", kFolderNotAbsolute},
       }) {
    // The folder is printed with a failing row to show which one broke.
    EXPECT_EQ(verdict(r.folder), r.want) << r.folder;
  }
  // The message names the folder.
  EXPECT_EQ(downloadFolderRefusal((home / ".config").string()).value_or(""), hidden + (home / ".config").string());
}

// The desktop folders are wherever the XDG variables point. The autostart folder under
// XDG_CONFIG_HOME and under each XDG_CONFIG_DIRS entry is refused, and so is the applications
// folder under XDG_DATA_HOME. The system config folder itself is allowed.
TEST_F(DownloadFolders, DesktopFoldersWhereverTheyAreAndThroughLinks) {
  const std::string hidden = kHiddenFolderRefused;
  const fs::path config = fs::path(dir.path()) / "conf";
  const fs::path data = fs::path(dir.path()) / "data";
  fs::create_directories(config / "autostart");
  set("XDG_CONFIG_HOME", config.string());
  set("XDG_DATA_HOME", data.string());
  set("XDG_CONFIG_DIRS", (fs::path(dir.path()) / "sysxdg").string() + ":relative");
  EXPECT_EQ(verdict(config / "autostart"), hidden);
  EXPECT_EQ(verdict(data / "applications"), hidden);
  EXPECT_EQ(verdict(fs::path(dir.path()) / "sysxdg" / "autostart"), hidden);
  EXPECT_EQ(verdict(fs::path(dir.path()) / "sysxdg"), "");
  // A link in an ordinary folder that leads into a hidden one.
  fs::create_directory_symlink(home / ".config", home / "Downloads" / "cfg");
  EXPECT_EQ(verdict(home / "Downloads" / "cfg" / "autostart"), hidden);
  fs::create_directory_symlink(config, home / "Downloads" / "conf");
  EXPECT_EQ(verdict(home / "Downloads" / "conf"), hidden);
  // A home folder below a system folder (as some systems keep /var/home).
  set("HOME", "/var/home/someone");
  EXPECT_EQ(verdict("/var/home/someone/Downloads"), "");
  EXPECT_EQ(verdict("/var/home/someone/.config"), hidden);
}

}  // namespace
