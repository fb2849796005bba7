// GitHub detection, the proxy choice and the user agent from the settings.
#include <gtest/gtest.h>

#include "http/github.h"
#include "http/netcfg.h"

using namespace bdx;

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
  ASSERT_TRUE(trackerProxyOf(s));
  EXPECT_EQ(trackerProxyOf(s)->scheme, "socks5");
  s.ProxyMode = "none";
  EXPECT_FALSE(trackerProxyOf(s));

  EXPECT_EQ(userAgentOf(Settings{}), "Brindlex/2.0.8");
  Settings ua;
  ua.UserAgent = "  Custom/1  ";
  EXPECT_EQ(userAgentOf(ua), "Custom/1");
  ua.UserAgent = "   ";
  EXPECT_EQ(userAgentOf(ua), "Brindlex/2.0.8");
}
