#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/human_size.h"

namespace {

TEST(HumanSize, Table) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {-1, "未知"},
      {std::numeric_limits<int64_t>::min(), "未知"},
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // rounds up but the unit follows the whole KiB count
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {5LL * 1099511627776, "5.00 TB"},
      {1125899906842624, "1.00 PB"},
      {1152921504606846976, "1.00 EB"},
      {std::numeric_limits<int64_t>::max(), "8.00 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bdx::humanSize(c.n), c.want) << c.n;
}

}  // namespace
