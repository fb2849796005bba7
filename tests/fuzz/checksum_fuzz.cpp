// What servers send about a file's version and digest, and what users type as
// a checksum: the text of a published checksum file, Repr-Digest / Digest /
// Content-MD5 headers, ETag and date headers. Whatever arrives, the readers
// must not crash, and every digest they accept has the length and the digits
// of its algorithm and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/checksum.h"
#include "http/digest_headers.h"
#include "http/published_checksum.h"
#include "http/validators.h"

using namespace bdx;

static void check(bool ok) {
  if (!ok) std::abort();
}

static void sound(const Checksum& c) {
  check(c.hex.size() == hexLength(c.algo));
  for (char ch : c.hex) check((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  auto back = storedChecksum(checksumText(c));
  check(back && *back == c);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first line names the file; the rest is the published text.
  const size_t nl = text.find('\n');
  const std::string name = text.substr(0, nl == std::string::npos ? text.size() : nl);
  const std::string body = nl == std::string::npos ? "" : text.substr(nl + 1);

  for (const auto& cand : publishedCandidates("https://h.example/dir/" + name))
    if (auto c = publishedDigestFor(body, {name, "a.iso"}, cand)) sound(*c);

  auto typed = parseChecksum(text);
  if (typed.ok() && typed.value) sound(*typed.value);

  HttpResponse r;
  r.headers = {{"repr-digest", text}, {"digest", body}, {"content-md5", name}, {"etag", name},
               {"last-modified", body}, {"date", name}};
  for (bool whole : {false, true})
    if (auto c = serverDigestOf(r, whole)) sound(*c);
  const Validators v = validatorsOf(r);
  compareValidators(v, validatorsOf(HttpResponse{}));
  compareValidators(v, v);
  for (auto form : {IfRangeForm::ETag, IfRangeForm::Date, IfRangeForm::None}) ifRangeValue(v, form);
  return 0;
}
