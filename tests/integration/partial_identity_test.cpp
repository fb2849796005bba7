// A partial file counts as the task's only while it is the file the task
// wrote, also where the file system keeps no birth time (an ext2 file system
// with small inodes, mounted from an image): there the inode's generation and
// the change time after the task's last write tell. A paused download
// continues where it stopped (its own writes moved the change time on); one
// whose partial file was made anew on the same inode starts again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/task_records.h"

namespace {

using namespace std::chrono_literals;
using namespace bdxtest;
using nlohmann::json;

// An ext2 file system without birth times, mounted over a folder of the test.
class NoBirthTimeFS {
 public:
  NoBirthTimeFS() {
    fs::create_directories(dir_ / "mnt");
    const std::string img = (dir_ / "fs.img").string();
    auto mk = runToEnd({"sh", "-c", "truncate -s 16M \"$0\" && mkfs.ext2 -q -F -I 128 \"$0\"", img}, {}, 30s);
    if (mk.exitCode != 0) {
      why_ = "mkfs.ext2: " + mk.err;
      return;
    }
    auto m = runToEnd({"mount", "-o", "loop", img, (dir_ / "mnt").string()}, {}, 30s);
    if (m.exitCode != 0) {
      why_ = "mount: " + m.err;
      return;
    }
    mounted_ = true;
  }
  ~NoBirthTimeFS() {
    if (mounted_) ::umount2((dir_ / "mnt").c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  fs::path path() const { return dir_ / "mnt"; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// Serves `data` with ranges, 32 KiB every 20 ms per connection, and records
// where each request starts.
class SlowSite {
 public:
  explicit SlowSite(std::string data)
      : data_(std::move(data)), server_([this](const RawRequest& req, RawConn& c) { serve(req, c); }) {}
  std::string url() const { return server_.url("/file.bin"); }
  std::vector<int64_t> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  void forget() {
    std::lock_guard lk(mu_);
    starts_.clear();
  }

 private:
  void serve(const RawRequest& req, RawConn& c) {
    const int64_t n = static_cast<int64_t>(data_.size());
    const int64_t from = req.hasRange ? req.rangeStart : 0;
    const int64_t to = req.hasRange && req.rangeEnd >= 0 ? std::min(req.rangeEnd, n - 1) : n - 1;
    {
      std::lock_guard lk(mu_);
      starts_.push_back(from);
    }
    std::string head = req.hasRange ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                          "-" + std::to_string(to) + "/" + std::to_string(n) + "\r\n"
                                    : "HTTP/1.1 200 OK\r\n";
    head += "Content-Length: " + std::to_string(to - from + 1) + "\r\nConnection: close\r\n\r\n";
    if (!c.send(head)) return;
    for (int64_t pos = from; pos <= to; pos += 32768) {
      if (!c.send(data_.substr(static_cast<size_t>(pos), static_cast<size_t>(std::min<int64_t>(32768, to - pos + 1)))))
        return;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string data_;
  std::mutex mu_;
  std::vector<int64_t> starts_;
  RawServer server_;
};

TEST(PartialIdentity, WithoutBirthTimesAPausedDownloadContinuesAndANewFileStartsAgain) {
  NoBirthTimeFS nfs;
  if (!nfs.mounted()) GTEST_SKIP() << "no ext2 image can be mounted here: " << nfs.why();
  bdxtest::writeFile(nfs.path() / "probe", "x");
  ASSERT_NE(bdx::platform::fileIdentity((nfs.path() / "probe").string()).find(":c"), std::string::npos)
      << "this file system keeps birth times";

  const std::string data = randomData(3 * 1024 * 1024, 41);
  SlowSite site(data);
  Instance app;
  writeState(app, json::array(), {{"downloadDir", nfs.path().string()}});
  app.start();
  auto& api = app.api();
  ASSERT_EQ(api.postJSON("/api/add", {{"urls", site.url()}, {"conns", 2}}).json()["added"], 1);
  const std::string id = api.status()["tasks"][0]["id"];
  const fs::path part = nfs.path() / "file.bin.vtpart";

  auto pauseAt = [&](int64_t bytes) {
    json v;
    EXPECT_TRUE(waitUntil([&] { return (v = api.task(id))["downloaded"].get<int64_t>() >= bytes; }, 60s));
    EXPECT_EQ(api.postJSON("/api/pause", {{"id", id}}).status, 200);
    EXPECT_TRUE(api.waitTaskStatus(id, "paused", 20s, &v));
    std::this_thread::sleep_for(300ms);  // the run lets go of its file
    return v["downloaded"].get<int64_t>();
  };

  // Paused and resumed: the task's own file, continued where each part stopped.
  const int64_t kept = pauseAt(int64_t(data.size()) / 4);
  ASSERT_GT(kept, 0);
  site.forget();
  ASSERT_EQ(api.postJSON("/api/resume", {{"id", id}}).status, 200);
  const int64_t again = pauseAt(int64_t(data.size()) / 2);
  for (int64_t s : site.starts()) EXPECT_NE(s, 0) << "the first part was downloaded again";
  ASSERT_GE(again, kept);

  // Deleted and made anew, of the same size, with zeros: not the task's file.
  const std::string zeros(fs::file_size(part), '\0');
  fs::remove(part);
  writeFile(part, zeros);
  site.forget();
  ASSERT_EQ(api.postJSON("/api/resume", {{"id", id}}).status, 200);
  json done;
  ASSERT_TRUE(api.waitTaskStatus(id, "done", 90s, &done)) << done.dump();
  EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(data));
  const auto starts = site.starts();
  EXPECT_NE(std::find(starts.begin(), starts.end(), 0), starts.end()) << "the download did not start again";
}

}  // namespace
