// Text at the Windows boundary: UTF-8 to UTF-16 and back, and the lower case
// used to compare paths.
#include <gtest/gtest.h>

#include "base/utf16.h"

using namespace bdx;

TEST(Utf16, RoundTripsAndReplacesWhatIsBroken) {
  for (const char* s : {"", "plain", "下载 ünïcode", "😀 emoji", "C:\\路径\\文件.torrent"})
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
  EXPECT_EQ(utf8ToUtf16("😀").size(), 2u);                  // a surrogate pair
  EXPECT_EQ(utf8ToUtf16("a\xff" "b"), u"a\uFFFDb");         // invalid byte
  EXPECT_EQ(utf8ToUtf16("\xe4\xb8"), u"\uFFFD\uFFFD");      // cut sequence
  EXPECT_EQ(utf16ToUtf8(u"x\xDC00y"), "x\uFFFDy");          // lone low surrogate
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\xD83D')), "\uFFFD");
}

TEST(Utf16, LowerCaseForPaths) {
  EXPECT_EQ(lowerForCompare("C:\\Program Files\\BRINDLEX.EXE"), "c:\\program files\\brindlex.exe");
  EXPECT_EQ(lowerForCompare("ÄÖÜ ÉÀ Ω Ж Ё Ł"), "äöü éà ω ж ё ł");
  EXPECT_EQ(lowerForCompare("下载 ß"), "下载 ß");
}
