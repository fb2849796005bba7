// The digest a server sends for the whole file, from the headers that carry
// one: Repr-Digest (RFC 9530) and Digest (RFC 3230) with SHA-256 or SHA-512,
// and Content-MD5, which covers the body of its own answer only and so counts
// only in an answer that holds the whole file.
#pragma once

#include <optional>

#include "engine/checksum.h"
#include "http/http_client.h"

namespace bdx {

// `wholeFile`: the answer's body is the whole file (a 200 to a plain GET).
std::optional<Checksum> serverDigestOf(const HttpResponse& resp, bool wholeFile);

}  // namespace bdx
