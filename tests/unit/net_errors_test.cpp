// Network failures in plain words: libcurl results and HTTP statuses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "http/net_errors.h"

using namespace bdx;

TEST(NetErrors, CurlResultsAreClassified) {
  struct Case {
    CURLcode code;
    long osErrno;
    bool viaProxy;
    long connectCode;
    NetFailure want;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, 0, NetFailure::Refused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, 0, NetFailure::Unreachable},
      // Through a proxy the failed connection is the one to the proxy.
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, true, 0, NetFailure::Proxy},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, true, 0, NetFailure::Proxy},
      {CURLE_PROXY, 0, true, 0, NetFailure::Proxy},
      {CURLE_RECV_ERROR, 0, true, 502, NetFailure::Proxy},  // the proxy refused CONNECT
      {CURLE_RECV_ERROR, 0, true, 200, NetFailure::ClosedEarly},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, 0, NetFailure::NameNotFound},
      {CURLE_OPERATION_TIMEDOUT, 0, false, 0, NetFailure::Timeout},
      {CURLE_SSL_CONNECT_ERROR, 0, false, 0, NetFailure::TLS},
      {CURLE_PEER_FAILED_VERIFICATION, 0, false, 0, NetFailure::TLS},
      {CURLE_PARTIAL_FILE, 0, false, 0, NetFailure::ClosedEarly},
      {CURLE_GOT_NOTHING, 0, false, 0, NetFailure::ClosedEarly},
      {CURLE_TOO_MANY_REDIRECTS, 0, false, 0, NetFailure::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyCurlResult(c.code, c.osErrno, c.viaProxy, c.connectCode), c.want) << c.code;
}

TEST(NetErrors, PlainWordsComeFirstAndTheDetailFollows) {
  EXPECT_EQ(netFailureText(NetFailure::Refused, "Failed to connect"), "服务器拒绝连接（Failed to connect）");
  EXPECT_EQ(netFailureText(NetFailure::NameNotFound, "x"), "找不到服务器（域名无法解析）（x）");
  EXPECT_EQ(netFailureText(NetFailure::ClosedEarly, ""), "连接提前结束");
  EXPECT_EQ(netFailureText(NetFailure::Proxy, "d", "127.0.0.1:8080"), "代理服务器 127.0.0.1:8080 连接失败（d）");
  EXPECT_EQ(netFailureText(NetFailure::Proxy, "d"), "代理服务器 连接失败（d）");
  EXPECT_EQ(netFailureText(NetFailure::Other, "Maximum (10) redirects followed"), "Maximum (10) redirects followed");

  EXPECT_EQ(httpStatusText(404, "404 Not Found"), "文件不存在或已被删除（服务器返回 404 Not Found）");
  EXPECT_EQ(httpStatusText(403, "403 Forbidden", "，期望 206"), "服务器拒绝访问（服务器返回 403 Forbidden，期望 206）");
  EXPECT_EQ(httpStatusText(503, "503 Service Unavailable"), "服务器暂时不可用（服务器返回 503 Service Unavailable）");
  EXPECT_EQ(httpStatusText(500, "500 Internal Server Error"), "服务器出错（服务器返回 500 Internal Server Error）");
  EXPECT_EQ(httpStatusText(418, "418 I'm a teapot"), "服务器拒绝了请求（服务器返回 418 I'm a teapot）");
  EXPECT_EQ(httpStatusText(302, "302 Found"), "服务器的回应无法用于下载（服务器返回 302 Found）");
}

TEST(NetErrors, AProxyIsNamedWithoutItsCredentials) {
  EXPECT_EQ(proxyDisplayName("http://127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(proxyDisplayName("socks5h://proxy.lan:1080"), "proxy.lan:1080");
  EXPECT_EQ(proxyDisplayName("http://user:secret@proxy.lan:3128/"), "proxy.lan:3128");
  EXPECT_EQ(proxyDisplayName("proxy.lan:3128"), "proxy.lan:3128");
  EXPECT_EQ(proxyDisplayName("http://[::1]:9"), "[::1]:9");
  EXPECT_EQ(proxyDisplayName("http://"), "");
}
