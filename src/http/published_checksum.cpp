/*
 * Lists the addresses where a checksum for a download may be published, and reads the download's
 * digest out of what one of them returns. publishedCandidates puts the per-file names first and
 * the folder-wide lists after them. publishedDigestFor accepts BSD lines and coreutils lines, and
 * also a bare digest, but only for a per-file candidate whose one content line it is. digestOf
 * checks every digest's hex digits and length against the expected algorithm.
 */
#include "http/published_checksum.h"

#include <cctype>

#include "base/strutil.h"
#include "base/url.h"

namespace bdx {

using platform::DigestAlgo;

namespace {

bool isHexDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Keeps what follows the last slash or backslash, so a listed path and a given name match by their
// file names alone.
std::string lastElement(std::string name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::optional<DigestAlgo> bsdAlgo(const std::string& word) {
  const std::string w = toLower(word);
  if (w == "md5") return DigestAlgo::MD5;
  if (w == "sha1") return DigestAlgo::SHA1;
  if (w == "sha256") return DigestAlgo::SHA256;
  if (w == "sha512") return DigestAlgo::SHA512;
  return std::nullopt;
}

// A digest of the algorithm `hint` (or whichever its length names).
std::optional<Checksum> digestOf(const std::string& hex, std::optional<DigestAlgo> hint) {
  if (!isHexDigits(hex)) return std::nullopt;
  // With a hint, only that algorithm's length is accepted; a digest of another length is rejected
  // rather than read as another algorithm. Without a hint, the length alone chooses the algorithm.
  for (DigestAlgo a : {DigestAlgo::MD5, DigestAlgo::SHA1, DigestAlgo::SHA256, DigestAlgo::SHA512})
    if ((!hint || *hint == a) && hex.size() == hexLength(a)) return Checksum{a, toLower(hex)};
  return std::nullopt;
}

}  // namespace

std::vector<PublishedCandidate> publishedCandidates(const std::string& link) {
  auto u = parseURL(link);
  // Only http and https links with a host have neighbouring files to ask.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return {};
  // The link as written, without its query and fragment: its folder and its
  // last element keep their escapes.
  std::string base = link.substr(0, link.find_first_of("?#"));
  const size_t authority = base.find("://");
  const size_t slash = base.rfind('/');
  if (authority == std::string::npos || slash == std::string::npos || slash < authority + 3) return {};
  const std::string folder = base.substr(0, slash + 1);
  const std::string name = base.substr(slash + 1);
  if (name.empty() || folder.size() <= authority + 3) return {};
  // The name shown to the user is unescaped when that succeeds, while the URLs keep the escaped
  // form.
  const std::string shownName = pathUnescape(name).value_or(name);
  std::vector<PublishedCandidate> out;
  // The per-file candidates are marked forOneFile, so a digest standing alone in them counts.
  for (auto [ext, algo] : {std::pair{".sha256", DigestAlgo::SHA256}, {".sha256sum", DigestAlgo::SHA256},
                           {".sha512", DigestAlgo::SHA512}, {".md5", DigestAlgo::MD5}})
    out.push_back({folder + name + ext, shownName + ext, algo, true});
  // The folder-wide lists are taken to hold SHA256 and must name the file.
  for (const char* list : {"SHA256SUMS", "sha256sums.txt"})
    out.push_back({folder + list, list, DigestAlgo::SHA256, false});
  return out;
}

std::optional<Checksum> publishedDigestFor(const std::string& text, const std::vector<std::string>& names,
                                           const PublishedCandidate& from) {
  // A listed name matches when, after trimming and dropping a binary-mode asterisk, its last path
  // element equals that of any non-empty given name.
  auto named = [&](std::string listed) {
    listed = trim(listed);
    if (startsWith(listed, "*")) listed.erase(0, 1);  // coreutils' binary mode
    listed = lastElement(listed);
    for (const auto& n : names)
      if (!n.empty() && listed == lastElement(n)) return true;
    return false;
  };
  std::optional<Checksum> alone;
  int lines = 0;
  for (std::string line : split(text, '\n')) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only lines with content are counted, for the lone-digest rule after the loop.
    ++lines;
    // "SHA256 (name) = hex"
    if (const size_t open = line.find(" ("), close = line.rfind(") = ");
        open != std::string::npos && close != std::string::npos && close > open) {
      auto algo = bsdAlgo(line.substr(0, open));
      // A BSD line is used only when its algorithm word is known, agrees with the candidate's
      // algorithm and names the file. Otherwise the line is skipped without trying the coreutils
      // form.
      if (algo && (!from.algo || *from.algo == *algo) && named(line.substr(open + 2, close - open - 2)))
        if (auto c = digestOf(trim(line.substr(close + 4)), algo)) return c;
      continue;
    }
    // "hex  name", "hex *name", or a digest alone
    const size_t sp = line.find_first_of(" \t");
    const std::string hex = line.substr(0, sp);
    if (sp == std::string::npos) {
      // A lone digest is kept, the last one winning, and it decides the answer only after the
      // loop.
      alone = digestOf(hex, from.algo);
      continue;
    }
    // coreutils marks a name with escapes by a leading backslash
    std::string hexPart = hex;
    if (startsWith(hexPart, "\\")) hexPart.erase(0, 1);
    // The rest of the line is the name. For "hex  *iso/a.iso", the rest is trimmed, loses its
    // asterisk and compares as "a.iso".
    if (named(line.substr(sp + 1)))
      if (auto c = digestOf(hexPart, from.algo)) return c;
  }
  // A bare digest counts only in a per-file candidate where it is the sole content line. A file
  // with more lines must name the download.
  if (from.forOneFile && lines == 1) return alone;
  return std::nullopt;
}

}  // namespace bdx
