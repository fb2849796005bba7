#include <gtest/gtest.h>

#include "api/api.h"
#include "app/engine_setup.h"
#include "support/temp_dir.h"

namespace {

// The page and a second start of the program rely on every one of these paths;
// the order is the registration order of the route table.
TEST(RouteTable, AllRoutesInRegistrationOrder) {
  bdxtest::TempDir dir;
  bdxtest::writeFile(dir / "valtrune-state.json",
                     "{\"settings\":{\"downloadDir\":\"" + (dir / "dl").string() + "\"},\"tasks\":null}");
  auto m = bdx::openManager(dir.str());
  std::vector<std::string> paths;
  for (const auto& r : bdx::buildRoutes(*m)) {
    paths.push_back(r.path);
    EXPECT_TRUE(static_cast<bool>(r.handler)) << r.path;
  }
  const std::vector<std::string> want = {
      "/",
      "/api/status",
      "/api/add",
      "/api/pause",
      "/api/resume",
      "/api/retry",
      "/api/remove",
      "/api/priority",
      "/api/startall",
      "/api/pauseall",
      "/api/settings",
      "/api/clearcompleted",
      "/api/openfolder",
      "/api/openfile",
      "/api/rename",
      "/api/changeurl",
      "/api/removefiles",
      "/api/recheck",
      "/api/defender",
      "/api/hash",
      "/api/pieces",
      "/api/openlog",
      "/api/licenses",
      "/api/opensite",
      "/api/pickfolder",
      "/api/clipsee",
      "/api/exportlinks",
      "/api/moveto",
      "/api/addtorrent",
      "/api/setdefault",
      "/api/openbrowser",
      "/api/show",
      "/api/quit",
      "/api/takeover",
      "/api/takeover/commit",
      "/api/takeover/drop",
      "/api/pair",
      "/api/pairings",
      "/api/pairapprove",
      "/api/pairrefuse",
      "/api/pairrevoke",
      "/api/bt/files",
      "/api/bt/setfiles",
      "/api/bt/peers",
      "/api/bt/trackers",
      "/api/bt/info",
      "/api/bt/sequential",
      "/api/bt/addtrackers",
  };
  EXPECT_EQ(paths, want);
}

}  // namespace
