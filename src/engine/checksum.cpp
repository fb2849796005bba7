/*
 * Parses, formats and reads back file checksums for the four digest algorithms listed in one
 * table, which gives each algorithm its stored name, display label and hex length. parseChecksum
 * takes user text either as "algo:hex" or "algo=hex", or as bare hex whose length picks the
 * algorithm. storedChecksum reads the "algo:hex" form that checksumText writes, and both lowercase
 * the hex.
 */
#include "engine/checksum.h"

#include <cctype>

#include "base/strutil.h"

namespace bdx {

using platform::DigestAlgo;

namespace {

struct AlgoName {
  DigestAlgo algo;
  const char* stored;
  const char* label;
  size_t hex;
};

constexpr AlgoName kAlgos[] = {
    {DigestAlgo::MD5, "md5", "MD5", 32},
    {DigestAlgo::SHA1, "sha1", "SHA-1", 40},
    {DigestAlgo::SHA256, "sha256", "SHA-256", 64},
    {DigestAlgo::SHA512, "sha512", "SHA-512", 128},
};

const AlgoName& nameOf(DigestAlgo a) {
  for (const auto& n : kAlgos)
    if (n.algo == a) return n;
  // A value that is not in the table falls back to the SHA-256 entry.
  return kAlgos[2];
}

bool allHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  // An empty string is not taken as hex.
  return !s.empty();
}

// "sha-256", "SHA256", "sha_256" all name SHA-256.
std::optional<DigestAlgo> algoNamed(std::string_view word) {
  std::string w;
  // For example, "SHA_256" becomes "sha256", which matches a stored name.
  for (char c : word)
    if (c != '-' && c != '_') w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& n : kAlgos)
    if (w == n.stored) return n.algo;
  return std::nullopt;
}

}  // namespace

const char* algoLabel(DigestAlgo a) { return nameOf(a).label; }
size_t hexLength(DigestAlgo a) { return nameOf(a).hex; }

Result<std::optional<Checksum>> parseChecksum(std::string_view text) {
  const std::string t = trim(std::string(text));
  // Empty text means no checksum at all, not an error.
  if (t.empty()) return {std::nullopt, std::nullopt};
  std::string hex = t;
  std::optional<DigestAlgo> algo;
  // The first ':' or '=' splits the algorithm name from the hex.
  if (const size_t sep = t.find_first_of(":="); sep != std::string::npos) {
    algo = algoNamed(trim(t.substr(0, sep)));
    if (!algo) return {std::nullopt, "校验值的算法不认识（可用 md5、sha1、sha256、sha512）"};
    hex = trim(t.substr(sep + 1));
  }
  if (!allHex(hex)) return {std::nullopt, "校验值应为十六进制数字"};
  if (!algo) {
    // The four lengths differ, so at most one matches; for example, 40 digits pick SHA-1.
    for (const auto& n : kAlgos)
      if (hex.size() == n.hex) algo = n.algo;
    if (!algo) return {std::nullopt, "校验值的长度不对（MD5 为 32 位，SHA-1 为 40 位，SHA-256 为 64 位，SHA-512 为 128 位）"};
  }
  // Only a named algorithm can fail here: "md5:abc" is refused because MD5 needs 32 digits.
  if (hex.size() != hexLength(*algo))
    return {std::nullopt, strf("%s 校验值应为 %zu 位十六进制数字", algoLabel(*algo), hexLength(*algo))};
  return {Checksum{*algo, toLower(hex)}, std::nullopt};
}

std::string checksumText(const Checksum& c) { return std::string(nameOf(c.algo).stored) + ":" + c.hex; }

// Unlike parseChecksum, nothing is trimmed and only ':' separates; any malformed text yields
// nothing, with no message.
std::optional<Checksum> storedChecksum(std::string_view text) {
  const size_t sep = text.find(':');
  if (sep == std::string_view::npos) return std::nullopt;
  auto algo = algoNamed(text.substr(0, sep));
  const std::string_view hex = text.substr(sep + 1);
  if (!algo || hex.size() != hexLength(*algo) || !allHex(hex)) return std::nullopt;
  return Checksum{*algo, toLower(std::string(hex))};
}

}  // namespace bdx
