// Asking the desktop whether this program is the default handler can take
// seconds (xdg-mime is a script that starts many programs), while the page
// polls /api/status every second. Once an answer is cached, no poll may wait
// for the desktop: the cached answer serves while a refresh runs.
#include <gtest/gtest.h>

#include "support/process.h"

using namespace bdxtest;
using namespace std::chrono_literals;

TEST(DefaultStatusCache, StatusPollsNeverWaitForASlowDesktopQuery) {
  Instance inst;
  const fs::path root = inst.appDir().parent_path();
  // An xdg-mime that says "this program" and, while the file "hold" exists, does not answer at all.
  writeFile(root / "bin" / "xdg-mime",
            "#!/bin/sh\necho \"$@\" >> '" + (root / "xdg-mime.log").string() + "'\n"
            "while [ -e '" + (root / "hold").string() + "' ]; do sleep 0.05; done\n"
            "echo brindlex.desktop\n");
  fs::permissions(root / "bin" / "xdg-mime", fs::perms(0755), fs::perm_options::replace);
  inst.start();
  ASSERT_EQ(inst.api().status()["defaultStatus"]["isDefault"], true);
  const size_t asked = readFile(root / "xdg-mime.log").size();

  writeFile(root / "hold", "");
  // Polls go on as the page's would; once the cache has aged, one of them
  // starts a query that hangs. Every poll is still answered, with the old answer.
  ASSERT_TRUE(waitUntil([&] {
    auto r = inst.api().get("/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["defaultStatus"]["isDefault"], true);
    return readFile(root / "xdg-mime.log").size() > asked;
  }, 20s));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inst.api().get("/api/status").status, 200);
  EXPECT_TRUE(fs::exists(root / "hold"));  // the query is still waiting
  fs::remove(root / "hold");
}
