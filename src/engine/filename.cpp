#include "engine/filename.h"

#include <algorithm>
#include <map>

#include "base/strutil.h"
#include "base/url.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

namespace {

// Characters that show nothing themselves but change how a name reads:
// bidirectional controls ("invoice\u202efdp.exe" shows as invoiceexe.pdf),
// zero-width characters and joiners, the byte order mark.
bool isInvisibleFormat(uint32_t c) {
  return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// The code point of the valid UTF-8 sequence of `n` bytes at s[i].
uint32_t codePointAt(std::string_view s, size_t i, size_t n) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (n == 1) return b(0);
  if (n == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (n == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

std::string withoutInvisibleFormat(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = std::max<size_t>(1, utf8SequenceAt(s, i));
    if (!isInvisibleFormat(codePointAt(s, i, n))) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string sanitizeFilename(const std::string& name) {
  std::string s = trim(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  s = trim(withoutInvisibleFormat(validUtf8(s)));
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') c = '_';
  }
  if (s == "." || s == "..") return "";
  // A name from a server or a page is never a hidden file: ".bashrc" or
  // ".profile" in the home folder would be read at the next log-in.
  if (!s.empty() && s[0] == '.') s[0] = '_';
  return s;
}

bool isPlainFilename(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  fs::path p = platform::pathFromUtf8(name);
  return !p.has_root_path() && !p.has_parent_path() && p.filename() == p;
}

std::string filenameFromURL(const std::string& link) {
  auto u = parseURL(link);
  if (!u) return "";
  return sanitizeFilename(u->path);
}

namespace {

// Room for one name, with the partial file's suffix counted in.
size_t nameRoom() { return platform::kFileNameLimit - platform::fileNameLength(kPartSuffix); }

// The longest start of `s` that ends at a character boundary and takes at most
// `room` units. Units add up character by character, in bytes and in UTF-16.
std::string cutTo(std::string_view s, size_t room) {
  size_t i = 0, used = 0;
  while (i < s.size()) {
    size_t n = std::max<size_t>(1, utf8SequenceAt(s, i));
    size_t u = platform::fileNameLength(s.substr(i, n));
    if (used + u > room) break;
    used += u;
    i += n;
  }
  return std::string(s.substr(0, i));
}

// stem + mid + ext, with the stem cut so that the whole fits. An extension too
// long to leave the stem a fair share is no extension: the name is cut at its end.
std::string fitParts(std::string stem, const std::string& mid, std::string ext) {
  const size_t room = nameRoom();
  auto len = [](const std::string& x) { return platform::fileNameLength(x); };
  if (len(stem) + len(mid) + len(ext) <= room) return stem + mid + ext;
  if (len(ext) > room / 4) {
    stem += ext;
    ext.clear();
  }
  return cutTo(stem, room - len(mid) - len(ext)) + mid + ext;
}

void splitExtension(const std::string& name, std::string& stem, std::string& ext) {
  size_t dot = name.rfind('.');
  stem = dot == std::string::npos ? name : name.substr(0, dot);
  ext = dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

std::string fitFilename(const std::string& name) {
  std::string stem, ext;
  splitExtension(name, stem, ext);
  return fitParts(stem, "", ext);
}

std::string numberedName(const std::string& name, int k, bool keepExtension) {
  std::string stem = name, ext;
  if (keepExtension) splitExtension(name, stem, ext);
  return fitParts(stem, strf(" (%d)", k), ext);
}

std::string uniquePath(const std::string& path) {
  fs::path p = platform::pathFromUtf8(path);
  fs::path dir = p.parent_path();
  std::string name = platform::pathToUtf8(p.filename());
  for (int k = 1;; ++k) {
    fs::path cand = dir / platform::pathFromUtf8(numberedName(name, k));
    std::error_code ec;
    if (fs::symlink_status(cand, ec).type() == fs::file_type::not_found)
      return platform::pathToUtf8(cand);
  }
}

// ---- Content-Disposition ----

namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view consumeToken(std::string_view v, std::string_view& rest) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  rest = v.substr(i);
  return v.substr(0, i);
}

// A token or a quoted string; empty with rest == v when neither is there.
std::string consumeValue(std::string_view v, std::string_view& rest) {
  if (v.empty()) {
    rest = v;
    return "";
  }
  if (v[0] != '"') return std::string(consumeToken(v, rest));
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      rest = v.substr(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') break;
    out += c;
  }
  rest = v;
  return "";
}

bool consumeParam(std::string_view v, std::string& key, std::string& value, std::string_view& restOut) {
  std::string_view rest = trimLeft(v);
  if (rest.empty() || rest[0] != ';') return false;
  rest = trimLeft(rest.substr(1));
  std::string_view after;
  std::string_view k = consumeToken(rest, after);
  if (k.empty()) return false;
  rest = trimLeft(after);
  if (rest.empty() || rest[0] != '=') return false;
  rest = trimLeft(rest.substr(1));
  std::string_view rest2;
  std::string val = consumeValue(rest, rest2);
  if (val.empty() && rest2 == rest) return false;
  key = toLower(k);
  value = std::move(val);
  restOut = rest2;
  return true;
}

// The character set of an extended value ("utf-8'en'%C2%A3") in lower case,
// and its percent-escaped part; nothing when it has no such form.
std::optional<std::pair<std::string, std::string>> splitExtended(const std::string& v) {
  const size_t first = v.find('\'');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = v.find('\'', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return std::pair{toLower(v.substr(0, first)), v.substr(second + 1)};
}

// Decoded bytes in `charset` as UTF-8 (RFC 8187 requires UTF-8 and
// ISO-8859-1); nothing for another character set.
std::optional<std::string> toUtf8(const std::string& bytes, const std::string& charset) {
  if (charset == "utf-8" || charset == "us-ascii") return bytes;
  if (charset != "iso-8859-1" && charset != "latin1") return std::nullopt;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> decode2231(const std::string& v) {
  auto ext = splitExtended(v);
  if (!ext) return std::nullopt;
  auto bytes = pathUnescape(ext->second);
  if (!bytes) return std::nullopt;
  return toUtf8(*bytes, ext->first);
}

}  // namespace

std::optional<std::string> contentDispositionFilename(const std::string& header) {
  std::string_view v = header;
  size_t semi = v.find(';');
  std::string base = toLower(trim(v.substr(0, semi)));
  // The disposition type: one token, or a type/subtype pair.
  std::string_view rest;
  std::string_view typ = consumeToken(base, rest);
  if (typ.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != '/') return std::nullopt;
    std::string_view rest2;
    if (consumeToken(rest.substr(1), rest2).empty() || !rest2.empty()) return std::nullopt;
  }
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  std::map<std::string, std::string> params;
  std::map<std::string, std::map<std::string, std::string>> continuation;
  while (!v.empty()) {
    v = trimLeft(v);
    if (v.empty()) break;
    std::string key, value;
    std::string_view next;
    if (!consumeParam(v, key, value, next)) {
      if (trim(v) == ";") break;  // a trailing semicolon is harmless
      return std::nullopt;
    }
    auto* pmap = &params;
    if (size_t star = key.find('*'); star != std::string::npos) pmap = &continuation[key.substr(0, star)];
    if (auto it = pmap->find(key); it != pmap->end() && it->second != value) return std::nullopt;
    (*pmap)[key] = value;
    v = next;
  }
  for (auto& [key, pieces] : continuation) {
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto dec = decode2231(it->second)) params[key] = *dec;
      continue;
    }
    // The pieces are bytes in the character set the first extended one
    // names; the whole is converted once they are joined.
    std::string buf;
    std::string charset = "utf-8";
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      std::string escaped = it->second;
      if (n == 0) {
        auto ext = splitExtended(escaped);
        if (!ext) continue;
        charset = ext->first;
        escaped = ext->second;
      }
      if (auto dec = pathUnescape(escaped)) buf += *dec;
    }
    if (auto text = valid ? toUtf8(buf, charset) : std::nullopt) params[key] = *text;
  }
  auto it = params.find("filename");
  if (it == params.end()) return std::nullopt;
  return it->second;
}

int64_t contentRangeTotal(const std::string& header) {
  size_t slash = header.rfind('/');
  if (slash == std::string::npos) return -1;
  auto v = parseInt64(trim(header.substr(slash + 1)));
  return v ? *v : -1;
}

std::optional<std::string> checkContentRange(const std::string& header, int64_t pos, int64_t total) {
  if (header.empty()) return std::nullopt;
  std::string h = toLower(trim(header));
  if (!startsWith(h, "bytes ")) return std::nullopt;
  h = trim(h.substr(6));
  size_t dash = h.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto first = parseInt64(trim(h.substr(0, dash)));
  if (first && *first != pos) return std::string("服务器返回的数据范围与请求不符");
  int64_t serverTotal = contentRangeTotal(header);
  if (total > 0 && serverTotal >= 0 && serverTotal != total)
    return strf("服务器上的文件大小已变化（原来 %lld 字节，现在 %lld 字节）", (long long)total, (long long)serverTotal);
  return std::nullopt;
}

}  // namespace bdx
