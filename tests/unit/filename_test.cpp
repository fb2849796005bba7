// File names from users, links and servers, and free numbered names.
#include <gtest/gtest.h>

#include "engine/filename.h"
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

TEST(Filename, ContentDisposition) {
  const std::pair<const char*, const char*> cases[] = {
      {"attachment; filename=\"a b.zip\"", "a b.zip"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename=\"x.bin\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.bin", "中文.bin"},
      {"attachment; filename*=utf-8'en'a%20b.txt", "a b.txt"},
      {"attachment; filename*0=\"part1\"; filename*1=\"part2.txt\"", "part1part2.txt"},
      {"attachment; filename*0*=UTF-8''%41; filename*1=\"B.txt\"", "AB.txt"},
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
                          "attachment; filename*=latin1''x"}) {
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
