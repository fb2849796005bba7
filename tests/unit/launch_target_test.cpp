// Reading launch targets from the command line: the brindlex: address forms,
// magnet links and .torrent paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "app/launch_target.h"
#include "base/url.h"
#include "support/temp_dir.h"

using namespace bdx;
using bdxtest::TempDir;
namespace fs = std::filesystem;

TEST(ParseProtocolPayload, AddressForms) {
  struct Case {
    const char* payload;  // the text after "brindlex:"
    const char* link;
  };
  const Case cases[] = {
      // A query with url, with and without the two slashes.
      {"?url=https%3A%2F%2Fexample.com%2Fa%20b.zip", "https://example.com/a b.zip"},
      {"//?url=https%3A%2F%2Fexample.com%2Fx", "https://example.com/x"},
      {"?name=x&url=a+b&url=second", "a b"},
      {"?url=https://example.com/?q=1", "https://example.com/?q=1"},
      // A query without a usable url carries nothing.
      {"?name=x", ""},
      {"?URL=https://example.com/", ""},
      {"?url=", ""},
      {"?url=&url=https://example.com/", ""},
      {"?", ""},
      {"?url=%zz", ""},
      {"?a=1;b=2&url=https://example.com/", ""},
      // The link itself, escaped or not.
      {"https%3A%2F%2Fexample.com%2Fa", "https://example.com/a"},
      {"//https%3A%2F%2Fexample.com", "https://example.com"},
      {"//magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"magnet%3A%3Fxt%3Durn%3Abtih%3AABC", "magnet:?xt=urn:btih:ABC"},
      {"hello+world", "hello world"},
      {"%20", " "},
      {"///x", "/x"},
      // What does not decode is taken as written.
      {"100%", "100%"},
      {"%zz+a", "%zz+a"},
      {"", ""},
      {"//", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProtocolPayload(c.payload), c.link) << "payload: " << c.payload;
}

TEST(ParseProtocolPayload, EscapedTextComesBackWhole) {
  const std::string texts[] = {"https://example.com/a b&c=d;e?f#g", "magnet:?xt=urn:btih:abc&dn=x+y",
                               "中文 名.zip", std::string("a\0b", 3), "%25%"};
  for (const auto& t : texts) {
    EXPECT_EQ(parseProtocolPayload("?url=" + queryEscape(t)), t);
    EXPECT_EQ(parseProtocolPayload("//" + queryEscape(t)), t);
  }
}

class ExtractLaunchTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    bdxtest::writeFile(dir_ / "a.TORRENT", "d4:infod4:name1:xee");
    bdxtest::writeFile(dir_ / "has space.torrent", "x");
    fs::create_directories(dir_ / "folder.torrent");
    fs::create_symlink(dir_ / "gone.torrent", dir_ / "dangling.torrent");
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

TEST_F(ExtractLaunchTarget, FirstArgumentThatYieldsATargetWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<launchTarget> want;
  };
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  const Case cases[] = {
      {{}, std::nullopt},
      {{"brindlex:?url=https%3A%2F%2Fexample.com%2Fa.zip"}, launchTarget{"url", "https://example.com/a.zip"}},
      {{"brindlex://?url=https%3A%2F%2Fexample.com%2Fa.zip"}, launchTarget{"url", "https://example.com/a.zip"}},
      {{"BRINDLEX://" + queryEscape(magnet)}, launchTarget{"magnet", magnet}},
      {{"Brindlex:Magnet:?xt=urn:btih:AB"}, launchTarget{"magnet", "Magnet:?xt=urn:btih:AB"}},
      {{"brindlex:HTTPS%3A%2F%2FExample.com%2FA"}, launchTarget{"url", "HTTPS://Example.com/A"}},
      {{"brindlex:hello+world"}, launchTarget{"url", "hello world"}},
      // An address without a link is skipped, and the next argument gets its turn.
      {{"brindlex:?name=x", magnet}, launchTarget{"magnet", magnet}},
      {{"brindlex:", "brindlex://"}, std::nullopt},
      // Quotes and blanks around an argument.
      {{"\"  " + magnet + "  \""}, launchTarget{"magnet", magnet}},
      {{"\"\"", "   ", "\" \""}, std::nullopt},
      {{"MAGNET:?xt=urn:btih:AB"}, launchTarget{"magnet", "MAGNET:?xt=urn:btih:AB"}},
      // Plain links are not targets on their own.
      {{"https://example.com/a.zip"}, std::nullopt},
      {{"https://example.com/a.zip", "brindlex:x"}, launchTarget{"url", "x"}},
      // A .torrent path must lead somewhere.
      {{path("a.TORRENT")}, launchTarget{"torrent", path("a.TORRENT")}},
      {{"\"" + path("has space.torrent") + "\""}, launchTarget{"torrent", path("has space.torrent")}},
      {{path("folder.torrent")}, launchTarget{"torrent", path("folder.torrent")}},
      {{path("missing.torrent"), magnet}, launchTarget{"magnet", magnet}},
      {{path("dangling.torrent")}, std::nullopt},
      {{path("a.TORRENT") + ".bak"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    auto got = extractLaunchTarget(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << shown;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind) << shown;
    EXPECT_EQ(got->value, c.want->value) << shown;
  }
}

TEST_F(ExtractLaunchTarget, RelativeTorrentPathIsFoundFromTheWorkingFolder) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.str().c_str()), 0);
  auto got = extractLaunchTarget({"a.TORRENT"});
  auto none = extractLaunchTarget({"missing.torrent"});
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "torrent");
  EXPECT_EQ(got->value, "a.TORRENT");
  EXPECT_FALSE(none);
}

TEST(ArgumentForLog, LinksInAnyFormLoseTheirSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"brindlex:?url=ftp%3A%2F%2Falice%3APW-SECRET-42%40host%2Ff.bin", "brindlex: ftp://host/f.bin"},
      {"\"brindlex://?url=https%3A%2F%2Fh%2Fp%3Ftoken%3DT\"", "brindlex: https://h/p"},
      {"BRINDLEX:magnet%3A%3Fxt%3Durn%3Abtih%3Aab%26tr%3Dhttp%253A%252F%252Ft%253Fpasskey%253DS",
       "brindlex: magnet:?xt=urn:btih:ab"},
      {"brindlex:?nothing=here", "brindlex:"},
      {"magnet:?xt=urn:btih:ab&tr=udp%3A%2F%2Ft%3A1%2Fannounce%3Fpasskey%3DSECRET456", "magnet:?xt=urn:btih:ab"},
      {"-port", "-port"},
      {"/home/u/a.torrent", "/home/u/a.torrent"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bdx::argumentForLog(in), want) << in;
}

TEST(ReadTorrentFile, ReadsWholeFilesUpToTheBound) {
  TempDir d;
  bdxtest::writeFile(d / "small.torrent", std::string("d4:infoe\0\xff", 10));
  EXPECT_EQ(readTorrentFile((d / "small.torrent").string()), std::string("d4:infoe\0\xff", 10));
  bdxtest::writeFile(d / "empty.torrent", "");
  EXPECT_EQ(readTorrentFile((d / "empty.torrent").string()), std::string());

  // Sparse files: the size is what counts.
  bdxtest::writeFile(d / "max.torrent", "");
  fs::resize_file(d / "max.torrent", kMaxTorrentBytes);
  auto max = readTorrentFile((d / "max.torrent").string());
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), kMaxTorrentBytes);
  bdxtest::writeFile(d / "big.torrent", "");
  fs::resize_file(d / "big.torrent", kMaxTorrentBytes + 1);
  EXPECT_FALSE(readTorrentFile((d / "big.torrent").string()));

  EXPECT_FALSE(readTorrentFile((d / "missing.torrent").string()));
  fs::create_directories(d / "dir.torrent");
  EXPECT_FALSE(readTorrentFile((d / "dir.torrent").string()));
}
