// Which version of a file an answer carries. The probe records the server's
// validators (entity tag, Last-Modified) in the task; every range that
// continues bytes on disk asks for that version with If-Range, and every
// answer is compared with the record, so bytes of two versions of a file
// never meet in one partial file.
#pragma once

#include <optional>
#include <string>

#include "engine/task.h"
#include "http/http_client.h"

namespace bdx {

struct Validators {
  std::string etag;          // as sent, "W/" included for a weak one
  std::string lastModified;  // as sent
  bool lastModifiedStrong = false;

  bool empty() const { return etag.empty() && lastModified.empty(); }
};

// The validators of an answer. Last-Modified counts as strong (RFC 9110
// 8.8.2.2) when the answer's Date is at least a second later.
Validators validatorsOf(const HttpResponse& resp);
Validators validatorsOf(const taskData& d);
void recordValidators(taskData& d, const Validators& v);

bool isWeakETag(const std::string& etag);

// Forms of If-Range a server may honour, strongest first. A server that
// answers the entity tag with the whole file (some caches and CDNs honour
// If-Range only as a date) is asked with the date next, then without.
enum class IfRangeForm { ETag, Date, None };

// The If-Range value of the task's recorded version in `form` or the next
// weaker form it has: a strong entity tag, else a strong Last-Modified date.
// Empty when the task has no validator fit for If-Range.
std::string ifRangeValue(const Validators& v, IfRangeForm form);

// Compares an answer's validators with the recorded ones: Changed names what
// differs ("ETag \"a\" → \"b\""); Same when every validator both sides have
// agrees and at least one is shared; Unknown when they share none.
enum class Sameness { Same, Changed, Unknown };
struct Comparison {
  Sameness is = Sameness::Unknown;
  std::string what;  // for the log
};
Comparison compareValidators(const Validators& recorded, const Validators& answer);

}  // namespace bdx
