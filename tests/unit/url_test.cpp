// Link parsing as the program uses it, and query escaping.
#include <gtest/gtest.h>

#include "engine/github.h"
#include "engine/netcfg.h"
#include "engine/url.h"

using namespace bdx;

TEST(URL, Parse) {
  auto u = parseURL("HTTPS://user@Example.com:8443/a%20b/c?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->hostname(), "Example.com");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->rawQuery, "q=1");
  auto v6 = parseURL("http://[::1]:80/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  auto magnet = parseURL("magnet:?xt=urn:btih:abc");
  ASSERT_TRUE(magnet);
  EXPECT_EQ(magnet->scheme, "magnet");
  for (const char* bad : {"http://a b/", "http://h:xx/", "http://h/%zz", "http://h/\x01", ":x"})
    EXPECT_FALSE(parseURL(bad)) << bad;
  EXPECT_TRUE(parseURL("example.com/x"));  // a path without a scheme
  EXPECT_EQ(parseURL("example.com/x")->scheme, "");
}

TEST(URL, QueryEscapeAndParse) {
  EXPECT_EQ(queryEscape("a b&c/~é"), "a+b%26c%2F~%C3%A9");
  EXPECT_EQ(*queryUnescape("a+b%26"), "a b&");
  EXPECT_FALSE(queryUnescape("%4"));
  auto q = parseQuery("url=https%3A%2F%2Fx%2Fa&x=1");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[0].second, "https://x/a");
  EXPECT_FALSE(parseQuery("a=1;b=2"));
}

TEST(Network, GitHubHostsAndProxyAddress) {
  EXPECT_TRUE(isGHURL("https://release-assets.githubusercontent.com:443/x/y.zip"));
  EXPECT_TRUE(isGHURL("https://GitHub.com/o/r/releases/download/v1/a.zip"));
  EXPECT_FALSE(isGHURL("https://example.com/github.com"));
  EXPECT_FALSE(isGHURL("::"));

  Settings s;
  s.ProxyMode = "manual";
  s.ProxyAddr = " ::1 ";
  s.ProxyPort = 1080;
  EXPECT_EQ(proxyAddrOf(s), "[::1]:1080");
  s.ProxyPort = 0;
  EXPECT_EQ(proxyAddrOf(s), "");
  EXPECT_EQ(proxyConfigOf(s).mode, ProxyConfig::Mode::Direct);
  s.ProxyAddr = "proxy.lan";
  s.ProxyPort = 3128;
  EXPECT_EQ(proxyConfigOf(s).fixedURL, "http://proxy.lan:3128");
  s.ProxyType = "socks5";
  EXPECT_EQ(proxyConfigOf(s).fixedURL, "socks5h://proxy.lan:3128");
  ASSERT_TRUE(httpProxyFunc(s));
  EXPECT_EQ(httpProxyFunc(s)->scheme, "socks5");
  s.ProxyMode = "none";
  EXPECT_FALSE(httpProxyFunc(s));

  EXPECT_EQ(userAgentOf(Settings{}), "Brindlex/2.0.8");
  Settings ua;
  ua.UserAgent = "  Custom/1  ";
  EXPECT_EQ(userAgentOf(ua), "Custom/1");
  ua.UserAgent = "   ";
  EXPECT_EQ(userAgentOf(ua), "Brindlex/2.0.8");
}
