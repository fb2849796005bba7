#include <gtest/gtest.h>

#include "engine/move_file.h"
#include "support/tmpfs.h"

namespace {

using bdxtest::fs::path;

std::vector<std::string> namesIn(const path& dir) {
  std::vector<std::string> out;
  for (const auto& e : bdxtest::fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MoveFile, RenamesWithinOneFileSystem) {
  bdxtest::TempDir d;
  const std::string data = bdxtest::randomData(300000, 1);
  bdxtest::writeFile(d / "a.bin", data);
  EXPECT_FALSE(bdx::moveFile((d / "a.bin").string(), (d / "b.bin").string()));
  EXPECT_FALSE(bdxtest::fs::exists(d / "a.bin"));
  EXPECT_EQ(bdxtest::readFile(d / "b.bin"), data);
}

TEST(MoveFile, NeverReplacesAnExistingFile) {
  bdxtest::TempDir d;
  bdxtest::writeFile(d / "a", "source");
  bdxtest::writeFile(d / "b", "keep me");
  auto err = bdx::moveFile((d / "a").string(), (d / "b").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("file exists"), std::string::npos) << *err;
  EXPECT_EQ(bdxtest::readFile(d / "a"), "source");
  EXPECT_EQ(bdxtest::readFile(d / "b"), "keep me");
}

TEST(MoveFile, MissingSourceIsAnError) {
  bdxtest::TempDir d;
  auto err = bdx::moveFile((d / "nope").string(), (d / "b").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("no such file"), std::string::npos) << *err;
  EXPECT_FALSE(bdxtest::fs::exists(d / "b"));
}

TEST(MoveFile, CopiesAcrossFileSystems) {
  bdxtest::Tmpfs other("16m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other.error();
  bdxtest::TempDir d;
  const std::string data = bdxtest::randomData(3 * 1024 * 1024 + 17, 2);
  bdxtest::writeFile(d / "big.bin", data);
  EXPECT_FALSE(bdx::moveFile((d / "big.bin").string(), (other.path() / "big.bin").string()));
  EXPECT_FALSE(bdxtest::fs::exists(d / "big.bin"));
  EXPECT_EQ(bdxtest::sha256File(other.path() / "big.bin"), bdxtest::sha256Of(data));
  EXPECT_EQ(namesIn(other.path()), std::vector<std::string>{"big.bin"});  // no temporary left
  EXPECT_EQ(bdxtest::fs::status(other.path() / "big.bin").permissions() & bdxtest::fs::perms::all,
            bdxtest::fs::perms(0644));
}

TEST(MoveFile, AcrossFileSystemsRefusesATakenName) {
  bdxtest::Tmpfs other("1m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other.error();
  bdxtest::TempDir d;
  bdxtest::writeFile(d / "f", "new");
  bdxtest::writeFile(other.path() / "f", "old");
  EXPECT_TRUE(bdx::moveFile((d / "f").string(), (other.path() / "f").string()));
  EXPECT_EQ(bdxtest::readFile(d / "f"), "new");
  EXPECT_EQ(bdxtest::readFile(other.path() / "f"), "old");
  EXPECT_EQ(namesIn(other.path()), std::vector<std::string>{"f"});
}

// A copy that cannot complete (the target runs full) leaves the source as it
// was and nothing in the target folder: never two half files.
TEST(MoveFile, FailedCopyLeavesOnlyTheSource) {
  bdxtest::Tmpfs small("256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  bdxtest::TempDir d;
  const std::string data = bdxtest::randomData(1024 * 1024, 3);
  bdxtest::writeFile(d / "big.bin", data);
  auto err = bdx::moveFile((d / "big.bin").string(), (small.path() / "big.bin").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("no space"), std::string::npos) << *err;
  EXPECT_EQ(bdxtest::readFile(d / "big.bin"), data);
  EXPECT_TRUE(namesIn(small.path()).empty());
}

}  // namespace
