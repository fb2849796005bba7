#include <gtest/gtest.h>

#include "base/json_limits.h"

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSONShape, DepthAndValueCount) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nested(64), true},
      {nested(65), false},
      {"  \r\n" + nested(65), false},
      {"\xEF\xBB\xBF" + nested(65), false},
      {R"({"a":{"b":[{"c":)" + nested(60) + "}]}}", true},  // 64 levels
      {R"({"a":{"b":[{"c":)" + nested(61) + "}]}}", false},
      // Brackets inside texts, escaped quotes included, are not structure.
      {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
      {R"(["\\",)" + nested(64) + "]", false},
      // Only the first value counts: what follows it is never parsed.
      {"{}" + nested(100), true},
      // Scalars and text that is not JSON are left to the parser.
      {"12", true},
      {"", true},
      {"x" + nested(100), true},
      // Unclosed: the parser refuses it, the scan does not care.
      {std::string(64, '['), true},
  };
  for (const auto& c : cases) EXPECT_EQ(bdx::jsonShapeAcceptable(c.text), c.ok) << c.text.substr(0, 80);

  std::string list = "[0";
  for (int i = 1; i < 9999; ++i) list += ",0";
  EXPECT_TRUE(bdx::jsonShapeAcceptable(list + "]"));  // 9,999 values in all
  EXPECT_FALSE(bdx::jsonShapeAcceptable(list + ",0,0]"));
  EXPECT_FALSE(bdx::jsonShapeAcceptable(nested(3), 2));
}

}  // namespace
