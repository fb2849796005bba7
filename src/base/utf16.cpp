/*
 * Converts between UTF-8 and UTF-16 one code point at a time. utf8SequenceAt finds each valid
 * UTF-8 sequence, decodeSequence reads its code point, and appendUtf8 writes UTF-8 back. Invalid
 * input never stops a conversion: it becomes U+FFFD, or in lowerForCompare it is copied through
 * byte by byte.
 */
#include "base/utf16.h"

#include "base/strutil.h"

namespace bdx {

namespace {

// Picks 1 to 4 bytes by code point range; for example, U+00E9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the code point of the valid sequence of n bytes at p.
char32_t decodeSequence(const unsigned char* p, size_t n) {
  // Lead and continuation bytes are not checked here, so n must be a length that utf8SequenceAt
  // accepted.
  switch (n) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

// Each range maps a capital to its small letter. In Latin Extended-A the capital is normally the
// even code point, but within 0x139–0x148 and 0x179–0x17E it is the odd one (0x141 → 0x142); 0x130
// maps to plain 'i'.
char32_t lowerCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;                   // Latin-1
  if (c >= 0x100 && c <= 0x17F) {                                              // Latin Extended-A
    if (c == 0x130) return 'i';
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    return (c % 2 == 0 && c != 0x138 && c != 0x149) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;                   // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                                 // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8SequenceAt(s, i);
    // A zero length marks a byte that starts no valid sequence, and only that byte is replaced.
    if (n == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    char32_t c = decodeSequence(reinterpret_cast<const unsigned char*>(s.data() + i), n);
    i += n;
    // A code point above the BMP becomes a surrogate pair: U+1F600 leaves 0xF600, which gives
    // 0xD83D then 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate combines only when a low one follows it; any lone half falls to the next
    // branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::u16string cutToField(std::u16string_view text, size_t fieldUnits) {
  if (fieldUnits == 0) return {};
  // Text shorter than the field fits whole, with room left for the terminator.
  if (text.size() < fieldUnits) return std::u16string(text);
  // One unit is kept back for the terminator. A kept high surrogate at the end would split a pair,
  // so it is dropped too: with fieldUnits 4 and text[2] high, 2 units remain.
  size_t n = fieldUnits - 1;
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return std::u16string(text.substr(0, n));
}

std::string lowerForCompare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) {
      // An invalid byte is copied unchanged, so it compares equal only to the same byte.
      out += s[i++];
      continue;
    }
    appendUtf8(out, lowerCodePoint(decodeSequence(reinterpret_cast<const unsigned char*>(s.data() + i), n)));
    i += n;
  }
  return out;
}

}  // namespace bdx
