// The disk says no: a download folder on a full file system, and one that stops
// being writable. The task fails with a message that says why, the process
// goes on serving every other task, and once there is space (or permission)
// again the download completes with the right bytes. Small tmpfs file systems
// are mounted for it (the suite runs as root in a private mount namespace).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/manager.h"
#include "support/nginx.h"
#include "support/raw_server.h"
#include "support/task_records.h"
#include "support/tmpfs.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string addOne(Instance& inst, const std::string& url, int conns) {
  std::set<std::string> before;
  const json was = inst.api().status();
  for (const auto& t : was["tasks"]) before.insert(t["id"].get<std::string>());
  EXPECT_EQ(inst.api().postJSON("/api/add", {{"urls", url}, {"conns", conns}}).json()["added"], 1);
  const json now = inst.api().status();
  for (const auto& t : now["tasks"])
    if (!before.count(t["id"].get<std::string>())) return t["id"];
  return "";
}

// Waits until the task's error contains `text`; returns the task view then.
json waitErr(Instance& inst, const std::string& id, const std::string& text, std::chrono::seconds limit = 60s) {
  json v;
  bool seen = waitUntil(
      [&] {
        v = inst.api().task(id);
        return v.contains("err") && v["err"].get<std::string>().find(text) != std::string::npos;
      },
      limit);
  EXPECT_TRUE(seen) << "no error with \"" << text << "\": " << v.dump();
  return v;
}

json waitDone(Instance& inst, const std::string& id, std::chrono::seconds limit = 60s) {
  json v;
  EXPECT_TRUE(waitUntil([&] { return (v = inst.api().task(id))["status"] == "done"; }, limit)) << v.dump();
  return v;
}

}  // namespace

// Preallocation finds the disk full before a byte is fetched, and a body of
// unknown length runs into it part-way; either way the message names the
// cause, and the automatic retries finish the job once space is free.
TEST(DiskFaults, AFullDiskFailsClearlyAndTheDownloadCompletesOnceSpaceIsFree) {
  Tmpfs small("4m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  Nginx nginx;
  const std::string sized = randomData(1536 * 1024, 71), unsized = randomData(1280 * 1024, 72);
  const std::string sizedURL = nginx.serve("sized.bin", sized);
  RawServer noLength([&](const RawRequest&, RawConn& c) {
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + unsized);
  });
  // Fills the file system up to `room` bytes.
  auto fill = [&](int64_t room) {
    writeFile(small.path() / "filler", "");
    const int64_t free = static_cast<int64_t>(fs::space(small.path()).available);
    writeFile(small.path() / "filler", std::string(static_cast<size_t>(free - room), 'f'));
  };

  Instance inst;
  writeState(inst, json::array(),
             {{"downloadDir", small.path().string()}, {"retryTimes", 10}, {"retryIntervalSec", 1}});
  inst.start();
  fill(800 * 1024);
  const std::string a = addOne(inst, sizedURL, 4);
  json v = waitErr(inst, a, "no space left on device");
  EXPECT_EQ(v["err"].get<std::string>().rfind("预分配文件失败: ", 0), 0u) << v.dump();
  EXPECT_EQ(inst.api().get("/api/status").status, 200);
  fs::remove(small.path() / "filler");
  v = waitDone(inst, a);
  EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(sized));

  fill(600 * 1024);
  const std::string b = addOne(inst, noLength.url("/unsized.bin"), 1);
  v = waitErr(inst, b, "no space left on device");
  EXPECT_EQ(v["err"].get<std::string>().rfind("write ", 0), 0u) << v.dump();
  EXPECT_TRUE(inst.process().running());
  fs::remove(small.path() / "filler");
  v = waitDone(inst, b);
  EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(unsized));
  EXPECT_FALSE(fs::exists(v["path"].get<std::string>() + ".vtpart"));
}

// A folder that the program may no longer write: a task that starts there
// cannot create its file, one that runs there cannot move its finished file
// into place. Both fail with the system's reason; a task in another folder
// runs on; given the permission back, both complete. The program runs
// without the privilege to override file permissions, as a user's would.
TEST(DiskFaults, AnUnwritableFolderFailsTheTaskNeverTheProcess) {
  Nginx nginx;
  const std::string slow = randomData(600 * 1024, 81), other = randomData(700 * 1024, 82),
                    late = randomData(100 * 1024, 83);
  const std::string slowURL = nginx.serve("slow/a.bin", slow), otherURL = nginx.serve("slow/b.bin", other),
                    lateURL = nginx.serve("c.bin", late);
  Instance inst;
  const fs::path locked = inst.downloads() / "locked";
  fs::create_directories(locked);
  writeState(inst, json::array(), {{"downloadDir", locked.string()}, {"retryTimes", 0}});
  inst.setLauncher({"setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--"});
  inst.start();

  const std::string a = addOne(inst, slowURL, 1);  // about 6 s at nginx's limit of 100 KiB/s
  ASSERT_TRUE(waitUntil([&] { return inst.api().task(a)["downloaded"].get<int64_t>() > 0; }));
  ASSERT_EQ(inst.api().postJSON("/api/settings", {{"downloadDir", inst.downloads().string()}}).status, 200);
  const std::string b = addOne(inst, otherURL, 1);  // in the writable folder
  // (The settings take only a folder that takes files; it is locked after.)
  ASSERT_EQ(inst.api().postJSON("/api/settings", {{"downloadDir", locked.string()}}).status, 200);
  fs::permissions(locked, fs::perms(0555), fs::perm_options::replace);
  // A folder that cannot be made there is refused, with the system's reason.
  auto refused = inst.api().postJSON("/api/settings", {{"downloadDir", (locked / "sub").string()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Permission denied"), std::string::npos) << refused.body;
  const std::string c = addOne(inst, lateURL, 2);

  json vc = waitErr(inst, c, "permission denied");
  EXPECT_EQ(vc["status"], "failed");
  EXPECT_EQ(vc["err"].get<std::string>().rfind("无法创建文件: ", 0), 0u) << vc.dump();
  json va = waitErr(inst, a, "permission denied", 90s);
  EXPECT_EQ(va["status"], "failed");
  EXPECT_EQ(va["err"].get<std::string>().rfind("重命名失败: ", 0), 0u) << va.dump();
  json vb = waitDone(inst, b, 90s);
  EXPECT_EQ(sha256File(vb["path"].get<std::string>()), sha256Of(other));
  EXPECT_TRUE(inst.process().running());

  fs::permissions(locked, fs::perms(0755), fs::perm_options::replace);
  inst.api().postJSON("/api/retry", {{"id", a}});
  inst.api().postJSON("/api/retry", {{"id", c}});
  va = waitDone(inst, a);
  EXPECT_EQ(sha256File(va["path"].get<std::string>()), sha256Of(slow));
  vc = waitDone(inst, c);
  EXPECT_EQ(sha256File(vc["path"].get<std::string>()), sha256Of(late));
  EXPECT_FALSE(fs::exists(locked / "a.bin.vtpart"));
}
