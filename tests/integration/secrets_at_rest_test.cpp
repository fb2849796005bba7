// What the program writes beside itself (a portable installation, where the
// folder may be open to other accounts) keeps secrets to the user: the
// start-up log is the user's alone and holds no password, token or passkey;
// the state folder's files are the user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/task_records.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(SecretsAtRest, TheStartupLogIsPrivateAndKeepsNoSecret) {
  bdxtest::Instance app;
  bdxtest::writeState(app, nlohmann::json::array());
  // A log an older version left readable to everyone.
  bdxtest::writeFile(app.logFile(), "2026-01-01 00:00:00.000 start: older\n");
  ::chmod(app.logFile().c_str(), 0644);
  app.start({"brindlex:?url=ftp%3A%2F%2Falice%3APW-SECRET-42%40127.0.0.1%3A9%2Fdir%2Ff.bin%3Fsig%3DTOKEN-7"});
  app.stop();
  // A second start, as the desktop hands a magnet link with a tracker passkey over.
  app.start({"magnet:?xt=urn:btih:" + std::string(40, 'c') + "&dn=private+name" +
             "&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce%3Fpasskey%3DSECRET456"});
  app.stop();

  EXPECT_EQ(modeOf(app.logFile()), 0600u);
  const std::string log = bdxtest::readFile(app.logFile());
  EXPECT_NE(log.find("start: older"), std::string::npos);  // appended to, as before
  for (const char* secret : {"PW-SECRET-42", "alice", "TOKEN-7", "SECRET456", "passkey", "private"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  EXPECT_NE(log.find("brindlex: ftp://127.0.0.1:9/dir/f.bin"), std::string::npos) << log;
  EXPECT_NE(log.find("magnet:?xt=urn:btih:" + std::string(40, 'c')), std::string::npos) << log;

  // The state file holds the link with its password (the download needs it):
  // it is the user's alone, as is everything else the program made there.
  EXPECT_NE(bdxtest::readFile(app.stateFile()).find("PW-SECRET-42"), std::string::npos);
  for (const auto& e : fs::directory_iterator(app.appDir())) {
    if (!e.is_regular_file() || e.path() == app.binary() || e.path().filename() == "THIRD-PARTY-NOTICES.txt") continue;
    EXPECT_EQ(modeOf(e.path()) & 077, 0u) << e.path();
  }
}

TEST(SecretsAtRest, ThePortableFolderTestWritesOnlyAFileOfItsOwn) {
  bdxtest::Instance app;
  bdxtest::writeState(app, nlohmann::json::array());
  // Another account planted a link at the name of the folder's write test.
  bdxtest::writeFile(app.home() / "precious", "keep me");
  fs::create_symlink(app.home() / "precious", app.appDir() / ".valtrune-write-test");
  app.start();
  EXPECT_EQ(bdxtest::readFile(app.home() / "precious"), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(app.appDir() / ".valtrune-write-test")));
  EXPECT_TRUE(fs::exists(app.appDir() / "brindlex-startup.log"));  // the folder is still the state folder
}

}  // namespace
