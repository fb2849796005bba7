#include "base/human_size.h"

#include "base/strutil.h"

namespace bdx {

std::string humanSize(int64_t n) {
  if (n < 0) return "未知";
  if (n < 1024) return strf("%lld B", static_cast<long long>(n));
  // The unit follows the whole number of KiB, so 1048575 bytes stay "1024.00 KB".
  int64_t q = n / 1024;
  double d = 1024;
  int k = 0;
  while (q >= 1024) {
    q /= 1024;
    d *= 1024;
    ++k;
  }
  return strf("%.2f %cB", static_cast<double>(n) / d, "KMGTPE"[k]);
}

}  // namespace bdx
