// A file's identity: the same file keeps it, a new one never has it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

using bdx::platform::fileIdentity;
using bdx::platform::sameFileIdentity;
namespace fs = std::filesystem;

TEST(FileIdentity, Comparison) {
  struct Row {
    const char *recorded, *now;
    bool sinceLastWrite, same;
  };
  for (const Row& r : std::initializer_list<Row>{
           {"2049:77:b1700000000.5", "2049:77:b1700000000.5", true, true},
           {"2049:77:b1700000000.5", "2049:77:b1700000001.5", false, false},  // born again on the same inode
           {"2049:77:b1700000000.5", "2049:78:b1700000000.5", false, false},
           {"2049:77:c1700000000.5", "2049:77:c1700000000.5", true, true},
           {"2049:77:c1700000000.5", "2049:77:c1700000009.0", true, false},   // changed since the last write
           {"2049:77:c1700000000.5", "2049:77:c1700000009.0", false, true},   // a change time moves with use
           {"2049:77:b1700000000.5", "2049:77:c1700000000.5", false, false},
           {"2049:77", "2049:77:b1700000000.5", true, true},                   // a record of an older version
           {"2049:77", "2049:78:b1700000000.5", true, false},
           {"0000abcd:0000000100000002:b01d9a5b3c4d5e6f7", "0000abcd:0000000100000002:b01d9a5b3c4d5e6f7", true, true},
           // The inode's generation, where the file system keeps one.
           {"2049:77:g5:c1700000000", "2049:77:g5:c1700000000", true, true},
           {"2049:77:g5:c1700000000", "2049:77:g6:c1700000000", true, false},  // given out again, same second
           {"2049:77:g5:b1700000000.5", "2049:77:g5:b1700000000.5", false, true},
           {"2049:77:g5:b1700000000.5", "2049:77:b1700000000.5", false, false},
           {"2049:77", "2049:77:g9:c1", true, true},
           {"", "2049:77:b1", false, false},
           {"2049:77:b1", "", false, false},
       }) {
    EXPECT_EQ(sameFileIdentity(r.recorded, r.now, r.sinceLastWrite), r.same) << r.recorded << " / " << r.now;
  }
}

TEST(FileIdentity, ANewFileOnTheSameInodeIsAnother) {
  bdxtest::TempDir d;
  const fs::path p = d / "x.vtpart";
  bdxtest::writeFile(p, "first");
  const std::string first = fileIdentity(p.string());
  ASSERT_FALSE(first.empty());
  // A rename keeps the file, and so its identity, as far as it counts for files
  // in use (a change time moves on).
  fs::rename(p, d / "y.vtpart");
  EXPECT_TRUE(sameFileIdentity(first, fileIdentity((d / "y.vtpart").string()), false));
  fs::rename(d / "y.vtpart", p);
  struct stat before {}, after {};
  ::stat(p.c_str(), &before);
  fs::remove(p);
  bdxtest::writeFile(p, "other");
  ::stat(p.c_str(), &after);
  EXPECT_FALSE(sameFileIdentity(first, fileIdentity(p.string()), false)) << first;
  if (after.st_ino != before.st_ino) std::cerr << "note: the new file got another inode here\n";
  // Links and folders have none.
  fs::create_symlink(p, d / "link");
  EXPECT_EQ(fileIdentity((d / "link").string()), "");
  EXPECT_EQ(fileIdentity(d.str()), "");
}

}  // namespace
