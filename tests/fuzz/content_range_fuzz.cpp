// A partial answer's Content-Range decides whether its bytes are written and
// where. Whatever a server sends there, the readers must not crash; an answer
// for exactly the bytes asked for must pass, and one for another offset or
// another size of the file must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "engine/filename.h"

using namespace bdx;

static void check(bool ok) {
  if (!ok) std::abort();
}

static std::string range(int64_t first, int64_t last, int64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  int64_t pos, total;
  std::memcpy(&pos, data, 8);
  std::memcpy(&total, data + 8, 8);
  const std::string header(reinterpret_cast<const char*>(data) + 16, size - 16);

  (void)contentRangeTotal(header);  // a negative total reads as unknown wherever it is used
  (void)checkContentRange(header, pos, total);

  if (pos >= 0 && total > 0 && pos < total) {
    const std::string exact = range(pos, total - 1, total);
    check(contentRangeTotal(exact) == total);
    check(!checkContentRange(exact, pos, total));
    check(!checkContentRange(exact, pos, 0));  // size not known yet: only the offset counts
    if (pos + 1 < total) check(checkContentRange(range(pos + 1, total - 1, total), pos, total).has_value());
    if (total < std::numeric_limits<int64_t>::max()) {
      check(checkContentRange(range(pos, total - 1, total + 1), pos, total).has_value());
      check(!checkContentRange(range(pos, total - 1, total + 1), pos, 0));
    }
    // A server that does not know the size any more says "*".
    check(!checkContentRange("bytes " + std::to_string(pos) + "-" + std::to_string(total - 1) + "/*", pos, total));
  }
  return 0;
}
