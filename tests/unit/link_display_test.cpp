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
