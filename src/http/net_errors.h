// Network failures in the user's words. The transfer knows exactly what went
// wrong (libcurl's result code, the socket's error, the HTTP status); these
// turn that into a short plain text, with the technical detail after it in
// brackets, so the task row, the toast and the properties all say the same.
#pragma once

#include <string>

namespace bdx {

enum class NetFailure {
  Other,        // anything without a plainer name: the detail alone
  Refused,      // the server actively refused the connection
  Unreachable,  // no connection could be made (no route, network down)
  NameNotFound, // the host name does not resolve
  Timeout,      // connecting or receiving took too long
  TLS,          // the secure connection could not be set up or verified
  ClosedEarly,  // the connection ended before the data did
  Proxy,        // the proxy could not be reached or refused the request
  ProxyLogin,   // the proxy wants a user name and password, and none was given
  ProxyLoginRefused,  // the proxy refused the user name and password given
};

// Classifies a libcurl result code. `osErrno` is the socket error behind a
// failed connect (0 when unknown); `viaProxy` says whether the request went
// through a proxy; `connectCode` is the proxy's answer to CONNECT (0 if none).
NetFailure classifyCurlResult(int curlCode, long osErrno, bool viaProxy, long connectCode);

// "<plain text>（<detail>）", or the detail alone for Other. `proxyName` is the
// proxy's host and port as shown to the user (never its credentials).
std::string netFailureText(NetFailure f, const std::string& detail, const std::string& proxyName = "");

// An HTTP status the transfer cannot use: "<plain text>（服务器返回 <line><extra>）".
// `extra` is appended inside the brackets (for example "，期望 206").
std::string httpStatusText(long status, const std::string& statusLine, const std::string& extra = "");

// The host and port of a proxy address for messages ("127.0.0.1:8080"); the
// user name and password of an address that carries them are left out.
std::string proxyDisplayName(const std::string& proxyURL);

}  // namespace bdx
