#include "http/ftp_request.h"

#include <curl/curl.h>

#include "http/http_client.h"

namespace bdx {

bool isFtpScheme(const std::string& scheme) { return scheme == "ftp" || scheme == "ftps"; }

std::string ftpRequestURL(const std::string& url, const std::string& scheme) {
  if (scheme != "ftps") return url;
  const auto colon = url.find(':');
  return colon == std::string::npos ? url : "ftp" + url.substr(colon);
}

bool setFtpOptions(CURL* e, const HttpGet& req, const std::string& scheme, bool viaHttpProxy) {
  if (scheme == "ftps") curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // Through an HTTP proxy FTP is spoken inside a CONNECT tunnel; otherwise the
  // proxy would fetch the file itself and answer in HTTP, without REST.
  if (viaHttpProxy) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  const bool probe = req.range == "0-0";
  if (probe) {
    // SIZE gives the length, MDTM tells a missing file, "REST 0" whether the
    // server resumes; no file data is sent.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_FILETIME, 1L);
  } else if (!req.range.empty()) {
    curl_easy_setopt(e, CURLOPT_RANGE, req.range.c_str());
  }
  return probe;
}

std::string ftpFailureText(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_LOGIN_DENIED: return "FTP 服务器拒绝登录（用户名或密码不对）";
    case CURLE_REMOTE_FILE_NOT_FOUND: return "文件不存在或已被删除";
    case CURLE_REMOTE_ACCESS_DENIED: return "服务器拒绝访问";
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_BAD_DOWNLOAD_RESUME: return "服务器不支持从中间继续下载";
    default: return "";
  }
}

}  // namespace bdx
