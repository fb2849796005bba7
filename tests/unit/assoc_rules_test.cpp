// The Windows registration: the entries written, how a stored command is
// recognised, and the log-on command.
#include <gtest/gtest.h>

#include "desktop/assoc_rules.h"

using namespace bdx;

namespace {
// The path holds non-ASCII characters, so each expected string also checks that UTF-8 bytes pass
// through unchanged.
const std::string kProg = "C:\\Users\\李\\Apps\\Brindlex\\Brindlex.exe";
}

// The scheme gives two writes, the class key with its default and URL Protocol values and then the
// open command. The torrent type gives four writes, in the order checked below.
TEST(AssocEntries, SchemeAndTorrentKeys) {
  auto s = schemeAssocWrites("magnet", "Magnet Protocol", kProg);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].key, "Software\\Classes\\magnet");
  ASSERT_EQ(s[0].values.size(), 2u);
  // An empty name is the key's default value.
  EXPECT_EQ(s[0].values[0].name, "");
  EXPECT_EQ(s[0].values[0].data, "URL:Magnet Protocol");
  EXPECT_EQ(s[0].values[1].name, "URL Protocol");
  EXPECT_EQ(s[0].values[1].data, "");
  EXPECT_EQ(s[1].key, "Software\\Classes\\magnet\\shell\\open\\command");
  // The program is quoted, and %1 takes the link the shell hands over.
  EXPECT_EQ(s[1].values[0].data, "\"" + kProg + "\" \"%1\"");

  auto t = torrentAssocWrites(kProg);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].key, "Software\\Classes\\.torrent");
  EXPECT_EQ(t[0].values[0].data, "Brindlex.torrent");
  EXPECT_EQ(t[0].values[1].name, "Content Type");
  EXPECT_EQ(t[0].values[1].data, "application/x-bittorrent");
  EXPECT_EQ(t[1].key, "Software\\Classes\\Brindlex.torrent");
  EXPECT_EQ(t[1].values[0].data, "Torrent 文件");
  EXPECT_EQ(t[2].key, "Software\\Classes\\Brindlex.torrent\\DefaultIcon");
  EXPECT_EQ(t[2].values[0].data, kProg + ",0");
  EXPECT_EQ(t[3].key, kTorrentCommandKey);
  EXPECT_EQ(t[3].values[0].data, openCommand(kProg));
  // With no known program path the command is empty, not a quoted empty path.
  EXPECT_EQ(openCommand(""), "");  // program path unknown
}

// The whole program path is compared without regard to case, including the non-ASCII letters of
// the last check; the same name in another folder does not match.
TEST(AssocRecognition, CommandNamesTheProgramInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool ours;
  };
  const Case cases[] = {
      {openCommand(kProg), true},
      {"\"c:\\users\\李\\apps\\brindlex\\BRINDLEX.EXE\" \"%1\"", true},
      {"\"D:\\Other\\Brindlex.exe\" \"%1\"", false},  // a copy in another folder
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandPointsToUs(c.value, kProg), c.ours) << c.value.value_or("<none>");
  // An empty own path never matches, not even our own command.
  EXPECT_FALSE(commandPointsToUs(openCommand(kProg), ""));
  EXPECT_TRUE(commandPointsToUs("\"C:\\ÄÖ\\Б\\b.exe\" %1", "c:\\äö\\б\\B.EXE"));
}

TEST(AssocRecognition, TheUsersShellChoiceWinsForTorrents) {
  const std::optional<std::string> none;
  // With no user choice the class name decides; a given choice must equal our class exactly.
  EXPECT_TRUE(torrentPointsToUs(none, "Brindlex.torrent", true));
  EXPECT_TRUE(torrentPointsToUs("Brindlex.torrent", "Brindlex.torrent", true));
  EXPECT_TRUE(torrentPointsToUs("", "Brindlex.torrent", true));  // an empty choice does not block
  EXPECT_FALSE(torrentPointsToUs("qBittorrent.File.Torrent", "Brindlex.torrent", true));
  EXPECT_FALSE(torrentPointsToUs("brindlex.torrent", "Brindlex.torrent", true));  // exact, case-sensitive
  EXPECT_FALSE(torrentPointsToUs(none, "Other.torrent", true));
  EXPECT_FALSE(torrentPointsToUs(none, none, true));
  EXPECT_FALSE(torrentPointsToUs(none, "Brindlex.torrent", false));
}

TEST(Autostart, CommandAndRecognition) {
  EXPECT_EQ(autoStartCommand(kProg, false), "\"" + kProg + "\"");
  EXPECT_EQ(autoStartCommand(kProg, true), "\"" + kProg + "\" --tray");
  EXPECT_EQ(autoStartCommand("", true), "");
  // The command must match for the current tray flag, so a value written with the other flag
  // counts as foreign.
  EXPECT_TRUE(autoStartValueIsOurs(autoStartCommand(kProg, true), kProg, true));
  // Written with the other silent-start choice, or by another copy: not ours.
  EXPECT_FALSE(autoStartValueIsOurs(autoStartCommand(kProg, false), kProg, true));
  EXPECT_FALSE(autoStartValueIsOurs("\"D:\\Brindlex.exe\"", kProg, false));
  EXPECT_FALSE(autoStartValueIsOurs(std::nullopt, kProg, false));
  // An empty value with an empty path is no match.
  EXPECT_FALSE(autoStartValueIsOurs("", "", false));
}
