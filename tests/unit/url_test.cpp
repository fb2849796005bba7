// Links as the queue, the transfer and the launch targets read them.
#include <gtest/gtest.h>

#include "base/url.h"

using namespace bdx;

TEST(ParseURL, AcceptedLinksAndTheirParts) {
  struct Case {
    std::string raw, scheme, host, hostname, port, path, query, fragment, opaque;
  };
  const Case cases[] = {
      {"http://example.com/a%20b.zip?x=1&y=%20#frag%21", "http", "example.com", "example.com", "", "/a b.zip",
       "x=1&y=%20", "frag!", ""},
      {"HTTPS://Example.com:8443/", "https", "Example.com:8443", "Example.com", "8443", "/", "", "", ""},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x", "", "", ""},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%25en0]", "fe80::1%25en0", "", "/", "", "", ""},
      {"ftp://user:p%40ss@files.example.com/f", "ftp", "files.example.com", "files.example.com", "", "/f", "", "",
       ""},
      {"http://%E4%B8%AD.example/", "http", "%E4%B8%AD.example", "%E4%B8%AD.example", "", "/", "", "", ""},
      {"http://a<b>\"c\"/", "http", "a<b>\"c\"", "a<b>\"c\"", "", "/", "", "", ""},
      {"magnet:?xt=urn:btih:abc&dn=x", "magnet", "", "", "", "", "xt=urn:btih:abc&dn=x", "", ""},
      {"mailto:a@b.c", "mailto", "", "", "", "", "", "", "a@b.c"},
      {"//host/p", "", "host", "host", "", "/p", "", "", ""},
      {"a/b:c", "", "", "", "", "a/b:c", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.raw);
    ASSERT_TRUE(u) << c.raw;
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->port(), c.port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->rawQuery, c.query) << c.raw;
    EXPECT_EQ(u->fragment, c.fragment) << c.raw;
    EXPECT_EQ(u->opaque, c.opaque) << c.raw;
  }
}

TEST(ParseURL, MalformedLinksAreRefused) {
  const std::string bad[] = {
      "http://exa mple.com/", "http://host:port/",  "http://host:80x/",    "http://[::1/",
      "http://[::1]x/",       "http://a b@host/",   "http://u%zz@host/",   "http://ho%zzst/",
      "http://ho%41st/",      "http://host/%zz",    "http://host/a#b%zz",  std::string("http://host/\x01"),
      "http://host/\x7f",     ":foo",               "1a:b",                "http://h/%",
  };
  for (const auto& raw : bad) EXPECT_FALSE(parseURL(raw)) << raw;
}

TEST(QueryEscaping, UnescapeParseAndEscape) {
  EXPECT_EQ(queryUnescape("a+b%20c%2Bd%e4%b8%ad"), "a b c+d中");
  EXPECT_EQ(pathUnescape("a+b%20c"), "a+b c");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_FALSE(queryUnescape(bad)) << bad;
    EXPECT_FALSE(pathUnescape(bad)) << bad;
  }
  EXPECT_EQ(queryEscape("a b/c?d=e&f~-_.中"), "a+b%2Fc%3Fd%3De%26f~-_.%E4%B8%AD");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parseQuery("a=1&&b=&c&a=x+y&=z"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"a", "x y"}, {"", "z"}}));
  EXPECT_EQ(parseQuery(""), Pairs{});
  EXPECT_FALSE(parseQuery("a=1;b=2"));
  EXPECT_FALSE(parseQuery("a=%zz&b=1"));
  EXPECT_FALSE(parseQuery("%zz=1"));
}

TEST(FileURI, LocalPathsOnly) {
  struct Case {
    const char* uri;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"file:///home/u/Downloads", "/home/u/Downloads"},
      {"file:///home/u/My%20Files/%E4%B8%8B%E8%BD%BD", "/home/u/My Files/下载"},
      {"file://localhost/tmp", "/tmp"},
      {"file://otherhost/tmp", std::nullopt},
      {"http:///tmp", std::nullopt},
      {"file:relative", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURIPath(c.uri), c.want) << c.uri;
}

namespace {

TEST(FileURIFromPath, EscapesEverythingButPlainPathBytes) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/u/Downloads", "file:///home/u/Downloads"},
      {"/a b/100%/x?y#z", "file:///a%20b/100%25/x%3Fy%23z"},
      {"/下载", "file:///%E4%B8%8B%E8%BD%BD"},
      {"/new\nline", "file:///new%0Aline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bdx::fileURIFromPath(c.path), c.want) << c.path;
    EXPECT_EQ(bdx::fileURIPath(bdx::fileURIFromPath(c.path)), c.path);  // and back
  }
}

}  // namespace
