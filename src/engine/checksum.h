// Expected digests of a file: the one a user gives with a link, the one a
// server sends with it, the ones published beside it. Kept in task records
// as "<algorithm>:<lower-case hex>" ("sha256:9f86…").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/crypto.h"

namespace bdx {

struct Checksum {
  platform::DigestAlgo algo = platform::DigestAlgo::SHA256;
  std::string hex;  // lower case

  bool operator==(const Checksum&) const = default;
};

// A checksum as a user writes it: "sha256:…", "sha-256:…", "SHA1:…",
// "md5:…", "sha512:…" (also with "=" instead of ":"), or the hexadecimal
// digits alone, whose count names the algorithm (32 MD5, 40 SHA-1, 64
// SHA-256, 128 SHA-512). Blanks around it are ignored; an empty text is no
// checksum. The error says what is wrong, in the user's words.
Result<std::optional<Checksum>> parseChecksum(std::string_view text);

// The stored form, "<algorithm>:<hex>", and back (nothing for a text that is
// not one).
std::string checksumText(const Checksum& c);
std::optional<Checksum> storedChecksum(std::string_view text);

// "MD5", "SHA-1", "SHA-256", "SHA-512".
const char* algoLabel(platform::DigestAlgo a);
// Hex digits of a digest of this algorithm.
size_t hexLength(platform::DigestAlgo a);

}  // namespace bdx
