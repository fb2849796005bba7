/*
 * Finds a whole-file checksum in a response's headers, trying Repr-Digest first, then Digest, then
 * Content-MD5 only when the body is the whole file. The list headers are split on commas, and only
 * SHA-256 and SHA-512 members are kept. Their base64 values are decoded and re-encoded as
 * lower-case hex for a Checksum.
 */
#include "http/digest_headers.h"

#include "base/strutil.h"

namespace bdx {

using platform::DigestAlgo;

namespace {

std::optional<DigestAlgo> shaNamed(const std::string& name) {
  const std::string n = toLower(trim(name));
  if (n == "sha-256") return DigestAlgo::SHA256;
  if (n == "sha-512") return DigestAlgo::SHA512;
  return std::nullopt;
}

std::optional<Checksum> fromBase64(DigestAlgo algo, std::string b64) {
  b64 = trim(b64);
  auto raw = base64Decode(b64);
  // hexLength counts two characters per byte, so a value whose decoded length does not match the
  // algorithm is dropped.
  if (!raw || raw->size() * 2 != hexLength(algo)) return std::nullopt;
  return Checksum{algo, hexLower(*raw)};
}

// "sha-256=:AbC=:, sha-512=:…:" (a structured dictionary of byte sequences)
// or "SHA-256=AbC=,MD5=…": the strongest digest of SHA-256 and SHA-512 given.
std::optional<Checksum> fromList(const std::string& header, bool structured) {
  std::optional<Checksum> best;
  for (const auto& item : split(header, ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    auto algo = shaNamed(item.substr(0, eq));
    if (!algo) continue;
    std::string value = trim(item.substr(eq + 1));
    if (structured) {
      // Parameters after ';' belong to the member, not its value.
      value = trim(value.substr(0, value.find(';')));
      if (value.size() < 2 || value.front() != ':' || value.back() != ':') continue;
      value = value.substr(1, value.size() - 2);
    }
    auto c = fromBase64(*algo, value);
    // A SHA-512 replaces any earlier pick, while a SHA-256 is kept only if nothing was chosen yet.
    if (c && (!best || c->algo == DigestAlgo::SHA512)) best = c;
  }
  return best;
}

}  // namespace

std::optional<Checksum> serverDigestOf(const HttpResponse& resp, bool wholeFile) {
  // A Repr-Digest that is present but unusable falls through to Digest rather than ending the
  // search.
  if (auto c = fromList(resp.header("repr-digest"), true)) return c;
  if (auto c = fromList(resp.header("digest"), false)) return c;
  if (wholeFile)
    if (auto md5 = resp.header("content-md5"); !md5.empty()) return fromBase64(DigestAlgo::MD5, md5);
  return std::nullopt;
}

}  // namespace bdx
