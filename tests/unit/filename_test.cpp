// File names from users, links and servers, and free numbered names.
#include <gtest/gtest.h>

#include "engine/filename.h"
#include "base/strutil.h"
#include "support/temp_dir.h"

using namespace bdx;

TEST(Filename, Sanitize) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\c<d>.txt", "c_d_.txt"},
      {"  dir/name.zip  ", "name.zip"},
      {"x/", ""},
      {"..", ""},
      {".", ""},
      {"a:b|c?d*e\"f", "a_b_c_d_e_f"},
      {"tab\there", "tab_here"},
      {"中文.bin", "中文.bin"},
      // Never a hidden file.
      {".bashrc", "_bashrc"},
      {"dir/.profile", "_profile"},
      {"..hidden", "_.hidden"},
      {" .desktop", "_desktop"},
      // Nothing that changes how the name reads.
      {"invoice\u202efdp.exe", "invoicefdp.exe"},
      {"a\u200b\u200c\u200d\u200e\u200fb", "ab"},
      {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069x\ufeff", "x"},
      {"\u202e.bashrc", "_bashrc"},
      {"\u200b.\u200b", ""},
      {"\u061c\u2060\u206fy", "y"},
      {"keep\u00e9\u200a", "keep\u00e9\u200a"},  // visible letters and spaces stay
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitizeFilename(in), want) << in;
}

TEST(Filename, FromURL) {
  EXPECT_EQ(filenameFromURL("http://h/dir/file%20name.iso?x=1#y"), "file name.iso");
  EXPECT_EQ(filenameFromURL("http://h/dir/"), "");
  EXPECT_EQ(filenameFromURL("http://h"), "");
  EXPECT_EQ(filenameFromURL("http://h/%zz"), "");
}

TEST(Filename, UniquePath) {
  bdxtest::TempDir d;
  bdxtest::writeFile(d / "a.zip", "x");
  bdxtest::writeFile(d / "a (1).zip", "x");
  bdxtest::writeFile(d / "README", "x");
  EXPECT_EQ(uniquePath((d / "a.zip").string()), (d / "a (2).zip").string());
  EXPECT_EQ(uniquePath((d / "README").string()), (d / "README (1)").string());
  EXPECT_EQ(numberedName("a.tar.gz", 3), "a.tar (3).gz");
}

// Names longer than the file system takes (255 bytes here) are cut so that the
// partial file's name fits too, with and without a number, keeping the
// extension and whole characters.
TEST(Filename, LongNamesAreCutToFitWithTheirPartialSuffix) {
  std::string han;
  for (int i = 0; i < 94; ++i) han += "中";  // 282 bytes
  const size_t room = 255 - std::string(kPartSuffix).size();
  struct Case {
    std::string in;
    std::string want;  // empty: only the rules below
  };
  const Case cases[] = {
      {"short.txt", "short.txt"},
      {std::string(room, 'a'), std::string(room, 'a')},
      {std::string(room + 1, 'a'), std::string(room, 'a')},
      {std::string(300, 'b') + ".tar.gz", std::string(room - 3, 'b') + ".gz"},
      {han + ".pdf", ""},
      {han, ""},
      {"x." + std::string(300, 'e'), ""},  // an "extension" that long is no extension
  };
  auto check = [&](const std::string& in, const std::string& got) {
    SCOPED_TRACE(in.substr(0, 20));
    EXPECT_LE(got.size(), room);
    EXPECT_EQ(validUtf8(got), got);
    if (in.size() <= room) return;
    size_t dot = in.rfind('.');
    if (dot != std::string::npos && in.size() - dot <= 20) {
      EXPECT_EQ(got.substr(got.rfind('.')), in.substr(dot));
    }
    EXPECT_GE(got.size(), room - 3);  // cut no further than a character needs
  };
  for (const auto& c : cases) {
    const std::string got = fitFilename(c.in);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    check(c.in, got);
    const std::string n = numberedName(c.in, 12);
    EXPECT_LE(n.size(), room);
    EXPECT_NE(n.find(" (12)"), std::string::npos) << n;
  }
  EXPECT_EQ(fitFilename(han + ".pdf"), std::string(han, 0, 243) + ".pdf");
  EXPECT_EQ(numberedName(std::string(300, 'c'), 1, false), std::string(room - 4, 'c') + " (1)");
  EXPECT_EQ(numberedName("my.photos", 2, false), "my.photos (2)");
}

TEST(Filename, ContentDisposition) {
  const std::pair<const char*, const char*> cases[] = {
      {"attachment; filename=\"a b.zip\"", "a b.zip"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename=\"x.bin\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.bin", "中文.bin"},
      {"attachment; filename*=utf-8'en'a%20b.txt", "a b.txt"},
      {"attachment; filename*0=\"part1\"; filename*1=\"part2.txt\"", "part1part2.txt"},
      {"attachment; filename*0*=UTF-8''%41; filename*1=\"B.txt\"", "AB.txt"},
      // RFC 8187: ISO-8859-1 as well as UTF-8, also across continuations
      {"attachment; filename*=iso-8859-1'en'%A3%20rates.bin", "\u00a3 rates.bin"},
      {"attachment; filename=\"fallback.bin\"; filename*=ISO-8859-1''caf%E9.txt", "caf\u00e9.txt"},
      {"attachment; filename*0*=iso-8859-1''%E9t%E9; filename*1*=%A0.txt", "\u00e9t\u00e9\u00a0.txt"},
      {"inline; filename=\"dir\\\\x.txt\"", "dir\\x.txt"},
      {"attachment; filename=\"a.txt\";", "a.txt"},
  };
  for (auto [in, want] : cases) {
    auto got = contentDispositionFilename(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {"", "filename=\"a\"", "attachment; filename=\"unterminated",
                          "attachment; filename=a; filename=b", "attachment; =x",
                          "attachment; filename*=koi8-r''x"}) {
    EXPECT_FALSE(contentDispositionFilename(bad).has_value()) << bad;
  }
}

TEST(Filename, ContentRangeTotal) {
  EXPECT_EQ(contentRangeTotal("bytes 0-0/1000"), 1000);
  EXPECT_EQ(contentRangeTotal("bytes 0-0/ 42 "), 42);
  EXPECT_EQ(contentRangeTotal("bytes 0-0/*"), -1);
  EXPECT_EQ(contentRangeTotal(""), -1);
  EXPECT_EQ(contentRangeTotal("bytes 0-0/99999999999999999999"), -1);
}
