#include "http/session_cookies.h"

#include "base/strutil.h"

namespace bdx {

std::vector<std::string> cookieEngineLines(const std::string& cookieHeader, const std::string& host, bool secureOnly) {
  std::vector<std::string> out;
  if (host.empty()) return out;
  for (const auto& piece : split(cookieHeader, ';')) {
    const std::string c = trim(piece);
    const size_t eq = c.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(c.substr(0, eq));
    const std::string value = trim(c.substr(eq + 1));
    if (name.empty()) continue;
    // Browsers allow blanks inside a value, never a tab or a control.
    bool fits = true;
    for (unsigned char ch : name)
      if (ch <= 0x20 || ch == 0x7f) fits = false;
    for (unsigned char ch : value)
      if (ch < 0x20 || ch == 0x7f) fits = false;
    if (!fits) continue;
    // domain, include subdomains, path, secure, expiry (0: for this session), name, value
    out.push_back(host + "\tFALSE\t/\t" + (secureOnly ? "TRUE" : "FALSE") + "\t0\t" + name + "\t" + value);
  }
  return out;
}

}  // namespace bdx
