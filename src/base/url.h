// URL parsing and query escaping, with the same acceptance rules wherever a
// link is checked (adding tasks, GitHub detection, launch targets).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bdx {

// The longest link a task takes (after trimming). Links are stored in the
// state file and sent in every status answer, and no real one comes near it.
inline constexpr size_t kMaxLinkBytes = 8192;
inline constexpr const char* kLinkTooLong = "链接过长（最长 8 KiB）";

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "magnet:?xt=..." style links keep everything after the colon here
  std::string userinfo;
  std::string host;      // as written, with brackets and port ("[::1]:80")
  std::string path;      // percent-decoded
  std::string rawQuery;
  std::string fragment;  // percent-decoded

  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  std::string port() const;
};

// Parses an absolute or relative link; nothing when it is malformed (control
// characters, a bad percent escape, a bad host, port or user part, a colon in
// the first path segment of a scheme-less link).
std::optional<URL> parseURL(const std::string& raw);

// Percent escapes decoded and '+' read as a blank; nothing on a bad escape.
std::optional<std::string> queryUnescape(const std::string& s);
// Percent escapes decoded, '+' kept; nothing on a bad escape.
std::optional<std::string> pathUnescape(const std::string& s);
// Letters, digits and "-_.~" stay, a blank becomes '+', every other byte %XX.
std::string queryEscape(const std::string& s);
// The local path a "file:" URI names ("file:///a%20b" → "/a b"); nothing for
// another scheme, a remote host or a bad escape.
std::optional<std::string> fileURIPath(const std::string& uri);
// The "file:" URI of an absolute POSIX path, every byte but letters, digits,
// "-_.~" and '/' percent-escaped ("/a b" → "file:///a%20b").
std::string fileURIFromPath(const std::string& path);
// "a=1&b=2" into pairs in order; nothing when any part is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(const std::string& q);

}  // namespace bdx
