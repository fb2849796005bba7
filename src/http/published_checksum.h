// Checksums published beside a download: "<name>.sha256", "<name>.sha256sum",
// "<name>.sha512", "<name>.md5", then "SHA256SUMS" and "sha256sums.txt" in
// the same folder of the link. Which addresses to ask, and how to read what
// they hold (the coreutils form "<hex>  <name>", the BSD form
// "SHA256 (<name>) = <hex>", or a single digest).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/checksum.h"

namespace bdx {

struct PublishedCandidate {
  std::string url;   // the link to ask
  std::string file;  // its last element, as the user is told ("SHA256SUMS")
  std::optional<platform::DigestAlgo> algo;  // what its name says it holds
  bool forOneFile;   // named after the download: a digest alone counts
};

// The candidates for a download's link, in the order they are asked; none
// for a link whose path names no file.
std::vector<PublishedCandidate> publishedCandidates(const std::string& link);

// The digest that `text` gives for any of `names` (compared by their last
// path element); with `forOneFile`, also a digest that stands alone.
std::optional<Checksum> publishedDigestFor(const std::string& text, const std::vector<std::string>& names,
                                           const PublishedCandidate& from);

// The largest answer read from a candidate.
inline constexpr size_t kPublishedMaxBytes = 64 * 1024;

}  // namespace bdx
