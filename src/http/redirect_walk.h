// Redirects followed one by one. libcurl sends one Referer to every address a
// redirect leads to; a request that carries the browser's referrer follows
// its redirects itself instead, so each hop gets only what refererFor allows
// for its address. Cookies need no such care: the cookie engine binds them to
// their one host on every hop.
#pragma once

#include <stop_token>

#include "http/http_client.h"

namespace bdx {

// `req` with its redirects followed by hand (at most 10); the bodies of the
// redirects themselves never reach `sink`. What it answers is what
// HttpClient::get answers for the last address.
HttpResult getHopByHop(const HttpClient& client, const HttpGet& req, std::stop_token stop, const BodySink& sink,
                       HttpConnection* conn);

}  // namespace bdx
