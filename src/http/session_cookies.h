// The browser's cookies of a task, as lines for libcurl's cookie engine. Each
// cookie is bound to the one host of the task's link (no subdomains, and only
// over https when the link is https), so a redirect to any other host never
// carries them: the engine decides per request, after every redirect.
#pragma once

#include <string>
#include <vector>

namespace bdx {

// "name=value; name2=value2" (a Cookie header's value) as Netscape cookie-file
// lines for `host`. Pieces without a name or with characters a cookie line
// cannot hold are left out.
std::vector<std::string> cookieEngineLines(const std::string& cookieHeader, const std::string& host, bool secureOnly);

}  // namespace bdx
