// Launch targets come from whatever started the program: the desktop's handler
// registration, a browser, a shell. Neither reader may crash, and what they
// return must keep the promises start-up relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/launch_target.h"
#include "base/strutil.h"
#include "base/url.h"

using namespace bdx;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  // The payload reader on the raw text.
  std::string p = startsWith(in, "//") ? in.substr(2) : in;
  std::string link = parseProtocolPayload(in);
  // A payload that is not a query always carries something: at worst itself.
  if (!p.empty() && p[0] != '?') check(!link.empty());

  // Any text, escaped by the sender, comes back whole in both address forms.
  if (!in.empty()) {
    check(parseProtocolPayload("?url=" + queryEscape(in)) == in);
    check(parseProtocolPayload("//?x=1&url=" + queryEscape(in) + "&url=other") == in);
    check(parseProtocolPayload(queryEscape(in)) == in);
  }

  // The argument scanner on the input split at NUL bytes, as argv would be.
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      args.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  if (auto t = extractLaunchTarget(args)) {
    check(!t->value.empty());
    if (t->kind == "magnet") check(startsWithFold(t->value, "magnet:"));
    else if (t->kind == "torrent") check(endsWithFold(t->value, ".torrent"));
    else check(t->kind == "url" && !startsWithFold(t->value, "magnet:"));
  }
  return 0;
}
