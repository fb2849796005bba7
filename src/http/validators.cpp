#include "http/validators.h"

#include <curl/curl.h>

#include "base/strutil.h"

namespace bdx {

namespace {

// An HTTP date (IMF-fixdate and the two obsolete forms) as Unix seconds.
std::optional<long long> httpDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const time_t t = curl_getdate(text.c_str(), nullptr);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<long long>(t);
}

}  // namespace

bool isWeakETag(const std::string& etag) { return startsWith(etag, "W/") || startsWith(etag, "w/"); }

Validators validatorsOf(const HttpResponse& resp) {
  Validators v;
  v.etag = trim(resp.header("etag"));
  v.lastModified = trim(resp.header("last-modified"));
  const auto lm = httpDate(v.lastModified), date = httpDate(trim(resp.header("date")));
  v.lastModifiedStrong = lm && date && *date - *lm >= 1;
  if (!lm) v.lastModified.clear();  // a date that does not read validates nothing
  return v;
}

Validators validatorsOf(const taskData& d) { return {d.ETag, d.LastModified, d.LastModifiedStrong}; }

void recordValidators(taskData& d, const Validators& v) {
  d.ETag = v.etag;
  d.LastModified = v.lastModified;
  d.LastModifiedStrong = v.lastModifiedStrong;
}

std::string ifRangeValue(const Validators& v, IfRangeForm form) {
  // If-Range takes only strong validators: a weak tag, or a date that may
  // cover two versions written within one second, could match another version.
  if (form == IfRangeForm::ETag && !v.etag.empty() && !isWeakETag(v.etag)) return v.etag;
  if (form != IfRangeForm::None && v.lastModifiedStrong && !v.lastModified.empty()) return v.lastModified;
  return "";
}

Comparison compareValidators(const Validators& recorded, const Validators& answer) {
  Comparison c;
  bool shared = false;
  if (!recorded.etag.empty() && !answer.etag.empty()) {
    shared = true;
    // Weak comparison (RFC 9110 8.8.3.2): a server may mark the same tag weak
    // in one answer and not in another, as it compresses or not.
    auto opaque = [](const std::string& t) { return isWeakETag(t) ? t.substr(2) : t; };
    if (opaque(recorded.etag) != opaque(answer.etag)) {
      c.is = Sameness::Changed;
      c.what = "ETag " + recorded.etag + " -> " + answer.etag;
      return c;
    }
  }
  if (!recorded.lastModified.empty() && !answer.lastModified.empty()) {
    shared = true;
    if (httpDate(recorded.lastModified) != httpDate(answer.lastModified)) {
      c.is = Sameness::Changed;
      c.what = "Last-Modified " + recorded.lastModified + " -> " + answer.lastModified;
      return c;
    }
  }
  c.is = shared ? Sameness::Same : Sameness::Unknown;
  return c;
}

}  // namespace bdx
