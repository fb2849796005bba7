/*
 * Turns what a failed transfer reports into user text. classifyCurlResult maps a libcurl code, the
 * socket error of a failed connect and the proxy's CONNECT status to a NetFailure. netFailureText
 * gives a NetFailure its plain text, with the detail in brackets. httpStatusText does the same for
 * an unusable HTTP status. proxyDisplayName gives the proxy name that the Proxy text puts inside
 * it.
 */
#include "http/net_errors.h"

#include <curl/curl.h>

#include <cerrno>

#include "base/url.h"

namespace bdx {

namespace {

// The connect error the system reports for a refused connection.
bool isRefused(long osErrno) {
#ifdef _WIN32
  return osErrno == 10061;  // WSAECONNREFUSED
#else
  return osErrno == ECONNREFUSED;
#endif
}

}  // namespace

NetFailure classifyCurlResult(int curlCode, long osErrno, bool viaProxy, long connectCode) {
  // A proxy that answered CONNECT with anything but success failed the request.
  if (viaProxy && connectCode != 0 && (connectCode < 200 || connectCode > 299)) return NetFailure::Proxy;
  // This is reached only when no failed CONNECT answer was seen above. So a CONNECT answered with
  // 407 is already Proxy, even when libcurl's own code is a receive error.
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return NetFailure::Proxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetFailure::NameNotFound;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy the only connection made here is the one to the proxy.
      if (viaProxy) return NetFailure::Proxy;
      // Without a proxy, the socket error splits a failed connect: Refused only when the system
      // said so, and Unreachable for anything else, including an unknown 0.
      return isRefused(osErrno) ? NetFailure::Refused : NetFailure::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return NetFailure::TLS;
    // Failures while sending or receiving on a connection that was set up, including HTTP/2 stream
    // errors, all read as a connection that ended early.
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return NetFailure::ClosedEarly;
    // Any other libcurl code falls to Other, so only its detail reaches the user.
    default:
      return NetFailure::Other;
  }
}

std::string netFailureText(NetFailure f, const std::string& detail, const std::string& proxyName) {
  std::string plain;
  switch (f) {
    // Other returns the detail unchanged, even when it is empty, so no plain text is added.
    case NetFailure::Other: return detail;
    case NetFailure::Refused: plain = "服务器拒绝连接"; break;
    case NetFailure::Unreachable: plain = "无法连接到服务器"; break;
    case NetFailure::NameNotFound: plain = "找不到服务器（域名无法解析）"; break;
    case NetFailure::Timeout: plain = "连接超时"; break;
    case NetFailure::TLS: plain = "安全连接失败（证书或加密协商出错）"; break;
    case NetFailure::ClosedEarly: plain = "连接提前结束"; break;
    case NetFailure::ProxyLogin: plain = "代理服务器要求登录"; break;
    case NetFailure::ProxyLoginRefused: plain = "代理服务器拒绝登录（用户名或密码不对）"; break;
    case NetFailure::Proxy:
      // The proxy's name goes in with a leading space only when it is known, so an empty name
      // leaves no double space.
      plain = "代理服务器" + (proxyName.empty() ? std::string() : " " + proxyName) + " 连接失败";
      break;
  }
  // An empty detail leaves the plain text without brackets.
  return detail.empty() ? plain : plain + "（" + detail + "）";
}

std::string httpStatusText(long status, const std::string& statusLine, const std::string& extra) {
  const char* plain;
  // The tests run in order, so the gateway statuses 502 to 504 match before the general 5xx range.
  // Any status outside 4xx and 5xx, such as a 200 where a range was wanted, gets the last, generic
  // text.
  if (status == 404 || status == 410) plain = "文件不存在或已被删除";
  else if (status == 401 || status == 403) plain = "服务器拒绝访问";
  else if (status == 407) plain = "代理服务器要求登录";
  else if (status == 416) plain = "服务器不接受请求的下载范围";
  else if (status == 429) plain = "请求太频繁，服务器暂时拒绝";
  else if (status == 502 || status == 503 || status == 504) plain = "服务器暂时不可用";
  else if (status >= 500 && status <= 599) plain = "服务器出错";
  else if (status >= 400 && status <= 499) plain = "服务器拒绝了请求";
  else plain = "服务器的回应无法用于下载";
  return std::string(plain) + "（服务器返回 " + statusLine + extra + "）";
}

std::string proxyDisplayName(const std::string& proxyURL) {
  // A bare "host:port" has no scheme; give it one so it parses as an address.
  std::string s = proxyURL.find("://") == std::string::npos ? "http://" + proxyURL : proxyURL;
  auto u = parseURL(s);
  // An address that does not parse, or that has no host, gives an empty name, and netFailureText
  // then leaves the name out.
  if (!u || u->host.empty()) return "";
  return u->host;  // as written, with its port; the user part is not in it
}

}  // namespace bdx
