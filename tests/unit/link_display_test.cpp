// A link's password is for the server only.
#include <gtest/gtest.h>

#include "base/link_display.h"

TEST(LinkDisplay, ThePasswordIsLeftOutAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://bob:secret@host/f.bin", "ftp://bob@host/f.bin"},
      {"ftps://bob:se%3Acret@host:2121/a/b?x=1", "ftps://bob@host:2121/a/b?x=1"},
      {"ftp://bob:p@ss@host/f", "ftp://bob@host/f"},       // an unescaped @ in the password
      {"http://:only@host/", "http://@host/"},
      {"ftp://bob@host/f", "ftp://bob@host/f"},            // no password
      {"ftp://host/f", "ftp://host/f"},
      {"http://host/path@x:y", "http://host/path@x:y"},    // an @ in the path is not a user part
      {"http://host/?q=a:b@c", "http://host/?q=a:b@c"},
      {"magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bdx::linkWithoutPassword(in), want) << in;
}

TEST(LinkDisplay, ALogKeepsSchemeHostAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://alice:PW-SECRET-42@host:21/dir/f.bin", "ftp://host:21/dir/f.bin"},
      {"https://host/get?token=SECRET&x=1#frag", "https://host/get"},
      {"http://u@[::1]:8080/a%20b", "http://[::1]:8080/a%20b"},
      {"http://host?passkey=1", "http://host"},
      {"magnet:?xt=urn:btih:abcd&dn=name&tr=http%3A%2F%2Ft%2Fannounce%3Fpasskey%3DSECRET456&xt=urn:btmh:1220ff",
       "magnet:?xt=urn:btih:abcd&xt=urn:btmh:1220ff"},
      {"MAGNET:?tr=x", "magnet:?"},
      {"-dir=/home/u/dl", "-dir=/home/u/dl"},  // not a link
      {"/tmp/a.torrent", "/tmp/a.torrent"},
      {"not a ://link", "not a ://link"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bdx::linkForLog(in), want) << in;
}
