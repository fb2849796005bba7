// FTP and FTPS links on the same client as HTTP. libcurl speaks the protocol;
// this decides how a request of ours becomes an FTP request, and how its
// outcome reads as the status codes the transfer already understands: a
// probe answers 206 when the server resumes transfers (REST) and its SIZE is
// known, 200 otherwise; a range request answers 206, a whole file 200.
// "ftps://" means explicit TLS: the session starts as plain FTP on port 21
// and is upgraded (AUTH TLS) before the login, data connections included.
#pragma once

#include <cstdint>
#include <string>

typedef void CURL;

namespace bdx {

struct HttpGet;

// Whether a link's scheme (lower case) is one of ours over FTP.
bool isFtpScheme(const std::string& scheme);

// What libcurl is given for an FTP link: "ftps://" becomes "ftp://", with TLS
// required by setFtpOptions.
std::string ftpRequestURL(const std::string& url, const std::string& scheme);

// Sets the FTP side of a request: TLS for ftps, the range, and for the probe
// (range "0-0") only SIZE, MDTM and a REST check, no data connection. Returns
// whether the request is such a probe.
bool setFtpOptions(CURL* e, const HttpGet& req, const std::string& scheme, bool viaHttpProxy);

// The plain words for an FTP failure, or empty when the general ones fit.
std::string ftpFailureText(int curlCode);

}  // namespace bdx
