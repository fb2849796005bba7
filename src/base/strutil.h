// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bdx {

// Blanks in the sense of "trim": ASCII white space (space, tab, CR, LF, VT, FF).
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool startsWithFold(std::string_view s, std::string_view lowerPrefix);  // ASCII case-insensitive
bool endsWithFold(std::string_view s, std::string_view lowerSuffix);
std::vector<std::string> split(std::string_view s, char sep);
// Any ASCII control character (0x00-0x1F or 0x7F): such a text must not
// reach a protocol line such as an HTTP header.
bool hasControlChars(std::string_view s);

// printf-style formatting into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A text as a double-quoted string with escapes, the way a log line quotes it.
std::string quote(std::string_view s);
// A list of texts quoted one by one, blank-separated, inside square brackets.
std::string quoteList(const std::vector<std::string>& items);

// Decimal signed 64-bit integer, the whole text; nothing on overflow or junk.
std::optional<int64_t> parseInt64(std::string_view s);

std::string hexLower(const unsigned char* data, size_t n);
inline std::string hexLower(const std::string& bytes) {
  return hexLower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Standard Base64 (RFC 4648, '=' padding). decode ignores CR and LF.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// Replaces bytes that are not valid UTF-8 by U+FFFD, so the text can travel in JSON.
std::string validUtf8(std::string_view s);
// Length of the valid UTF-8 sequence that starts at s[i], or 0 when it is not one.
size_t utf8SequenceAt(std::string_view s, size_t i);

int64_t unixNow();          // seconds
int64_t unixNowNanos();     // nanoseconds

}  // namespace bdx
