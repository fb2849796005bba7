// A server names the file it sends in Content-Disposition, and the name is
// joined to the download folder. Whatever the header holds, the reader must
// not crash and the name that reaches the folder must be one plain element in
// valid UTF-8; any name, sent in the percent-escaped extended form, must
// arrive whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/filename.h"
#include "base/strutil.h"

using namespace bdx;

static void check(bool ok) {
  if (!ok) std::abort();
}

static std::string escapeAll(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  if (auto name = contentDispositionFilename(in)) {
    const std::string safe = sanitizeFilename(*name);
    check(safe.empty() || isPlainFilename(safe));
    check(safe.find('/') == std::string::npos && safe.find('\\') == std::string::npos);
    check(validUtf8(safe) == safe);
  }

  auto back = contentDispositionFilename("attachment; filename*=UTF-8''" + escapeAll(in));
  check(back && *back == in);
  // The extended form takes the place of the plain one, in either order.
  back = contentDispositionFilename("attachment; filename=\"plain.bin\"; filename*=utf-8''" + escapeAll(in));
  check(back && *back == in);
  back = contentDispositionFilename("inline; filename*=UTF-8''" + escapeAll(in) + "; filename=plain.bin");
  check(back && *back == in);
  return 0;
}
