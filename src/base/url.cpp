#include "base/url.h"

#include "base/strutil.h"

namespace bdx {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(const std::string& s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hexVal(s[i + 1]), b = hexVal(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// What a host may hold as written: letters, digits and the sub-delimiters;
// bytes beyond ASCII pass through for international names.
bool validHostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Percent escapes in a host stand only for bytes beyond ASCII, except "%25"
// (a percent sign in an IPv6 zone).
bool validHost(const std::string& h) {
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c != '%') {
      if (!validHostChar(c)) return false;
      continue;
    }
    if (i + 2 >= h.size() || hexVal(h[i + 1]) < 0 || hexVal(h[i + 2]) < 0) return false;
    if (hexVal(h[i + 1]) < 8 && h.compare(i, 3, "%25") != 0) return false;
    i += 2;
  }
  return true;
}

bool validUserinfo(const std::string& u) {
  for (unsigned char c : u) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return unescape(u, false).has_value();
}

bool validPort(const std::string& p) {
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string URL::hostname() const {
  if (startsWith(host, "[")) {
    size_t end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::port() const {
  if (startsWith(host, "[")) {
    size_t end = host.find(']');
    if (end != std::string::npos && end + 1 < host.size() && host[end + 1] == ':') return host.substr(end + 2);
    return "";
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::optional<URL> parseURL(const std::string& raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  URL u;
  std::string rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return std::nullopt;
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!startsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return std::nullopt;
  }
  if ((!u.scheme.empty() || !startsWith(rest, "///")) && startsWith(rest, "//")) {
    std::string authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string::npos ? "" : authority.substr(slash);
    authority = slash == std::string::npos ? authority : authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
      u.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (!validUserinfo(u.userinfo)) return std::nullopt;
    }
    if (!validHost(authority)) return std::nullopt;
    if (startsWith(authority, "[")) {
      size_t end = authority.find(']');
      if (end == std::string::npos) return std::nullopt;
      std::string after = authority.substr(end + 1);
      if (!after.empty() && (after[0] != ':' || !validPort(after.substr(1)))) return std::nullopt;
    } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
      if (!validPort(authority.substr(colon + 1))) return std::nullopt;
    }
    u.host = authority;
  }
  auto path = unescape(rest, false);
  if (!path) return std::nullopt;
  u.path = *path;
  return u;
}

std::optional<std::string> queryUnescape(const std::string& s) { return unescape(s, true); }
std::optional<std::string> pathUnescape(const std::string& s) { return unescape(s, false); }

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  bool ok = true;
  for (const auto& part : split(q, '&')) {
    if (part.empty()) continue;
    if (part.find(';') != std::string::npos) {
      ok = false;
      continue;
    }
    size_t eq = part.find('=');
    std::string k = eq == std::string::npos ? part : part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    auto ku = queryUnescape(k);
    auto vu = queryUnescape(v);
    if (!ku || !vu) {
      ok = false;
      continue;
    }
    out.emplace_back(*ku, *vu);
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> fileURIPath(const std::string& uri) {
  auto u = parseURL(uri);
  if (!u || u->scheme != "file" || !u->opaque.empty()) return std::nullopt;
  if (!u->host.empty() && u->hostname() != "localhost") return std::nullopt;
  if (u->path.empty() || u->path[0] != '/') return std::nullopt;
  return u->path;
}

std::string fileURIFromPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace bdx
