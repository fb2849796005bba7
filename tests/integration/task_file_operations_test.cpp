// The task file operations of the Manager, on real files and against real
// servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "app/engine_setup.h"
#include "engine/manager.h"
#include "platform/platform.h"
#include "support/bt_swarm.h"
#include "support/nginx.h"
#include "support/raw_server.h"
#include "support/task_records.h"
#include "support/tmpfs.h"

namespace {

using namespace std::chrono_literals;
using bdx::Manager;
using bdx::TaskPtr;
using nlohmann::json;
namespace fs = std::filesystem;

// A Manager over a state file written by the test.
class World {
 public:
  // dir_ is declared before dl_, so the temporary root exists when dl_ is built from it, and the
  // downloads folder is created at once so every task record loaded later points at a real folder.
  World() : dl_(dir_ / "downloads") { fs::create_directories(dl_); }
  // Writes the state file with these task records and builds the Manager on it.
  void load(const json& tasks) {
    // The settings hold retryTimes at 0 and BT DHT off. load must run once before m(), task() or
    // data(), since those dereference m_, which stays empty until openManager returns.
    json st = {{"settings", {{"downloadDir", dl_.string()}, {"btDHT", false}, {"retryTimes", 0}}},
               {"tasks", tasks}};
    bdxtest::writeFile(dir_ / "valtrune-state.json", st.dump());
    m_ = bdx::openManager(dir_.str());
  }
  Manager& m() { return *m_; }
  const fs::path& dl() const { return dl_; }
  const fs::path& root() const { return dir_.path(); }
  // getTask gives an empty TaskPtr for an unknown id; the removal test relies on that when it
  // checks that each removed task is gone.
  TaskPtr task(const std::string& id) { return m_->getTask(id); }
  // snapshot returns taskData by value, so a test can keep one from before an operation and
  // compare it with == afterwards to show that a refused operation changed nothing.
  bdx::taskData data(const std::string& id) { return task(id)->snapshot(); }
  // The task as the state file on disk holds it.
  json saved(const std::string& id) {
    json st = json::parse(bdxtest::readFile(dir_ / "valtrune-state.json"));
    for (const auto& t : st["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }

 private:
  // Owns the temporary root: the state file, the downloads folder and any folder a test makes
  // under root() all go with it.
  bdxtest::TempDir dir_;
  fs::path dl_;
  std::unique_ptr<Manager> m_;  // stopped before the folder goes
};

// Defaults to a paused record; tests that care about the link or the status pass their own.
json httpTask(const std::string& id, const fs::path& dir, const std::string& filename,
              const std::string& status = "paused", const std::string& url = "http://127.0.0.1:9/f.bin") {
  return bdxtest::httpTaskRecord(id, dir, filename, status, url);
}

json btTask(const std::string& id, const fs::path& dir, const std::string& filename) {
  return bdxtest::btTaskRecord(id, dir, filename);
}

// An empty Error reads as "(none)", so one EXPECT_EQ checks success and failure messages alike.
std::string errText(const bdx::Error& e) { return e ? *e : std::string("(none)"); }

// ---------------------------------------------------------------- refusals

TEST(TaskFileOps, RefusalsLeaveTheTaskAsItWas) {
  // Each operation is tried on an unknown id, on the BT task, and on the HTTP task while
  // Downloading and while Retrying; every refusal must leave the task's snapshot equal to the one
  // taken before it.
  World w;
  w.load(json::array({httpTask("h1", w.dl(), "a.bin"), btTask("b1", w.dl(), "Some Torrent")}));
  fs::create_directories(w.root() / "elsewhere");
  const std::string elsewhere = (w.root() / "elsewhere").string();

  struct Op {
    const char* name;
    // Reduces each operation to its Error; Recheck returns a result, so its lambda hands back only
    // .err.
    std::function<bdx::Error(Manager&, const std::string&)> run;
    const char* bt;
    const char* busy;
  };
  // MoveTo gets a folder that really exists, so its refusals here can only come from the task's
  // kind or its state.
  const Op ops[] = {
      {"Rename", [](Manager& m, const std::string& id) { return m.Rename(id, "other.bin"); },
       "BT 任务的名字由种子决定，不能改名", "正在下载中，请先暂停再改名"},
      {"MoveTo", [&](Manager& m, const std::string& id) { return m.MoveTo(id, elsewhere); },
       "BT 任务的文件位置由 BT 引擎管理，不能移动", "正在下载中，请先暂停再移动"},
      {"ChangeURL", [](Manager& m, const std::string& id) { return m.ChangeURL(id, "http://127.0.0.1:9/x"); },
       "BT 任务不能更改链接", "正在下载中，请先暂停再更改链接"},
      {"Recheck", [](Manager& m, const std::string& id) { return m.Recheck(id).err; },
       "BT 任务没有可检查的链接", "正在下载中，不用检查"},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // An unknown id gets the same message from all four operations.
    EXPECT_EQ(errText(op.run(w.m(), "nosuchtask00")), "任务不存在");

    auto before = w.data("b1");
    EXPECT_EQ(errText(op.run(w.m(), "b1")), op.bt);
    EXPECT_EQ(w.data("b1"), before);

    for (bdx::TaskStatus busy : {bdx::status::Downloading, bdx::status::Retrying}) {
      w.task("h1")->setStatus(busy);
      auto was = w.data("h1");
      EXPECT_EQ(errText(op.run(w.m(), "h1")), op.busy) << busy;
      EXPECT_EQ(w.data("h1"), was);
    }
    // Puts h1 back to Paused, so the next operation starts from the state the test loaded.
    w.task("h1")->setStatus(bdx::status::Paused);
  }
}

// ---------------------------------------------------------------- Rename

TEST(TaskFileOps, RenameMovesTheFinalOrThePartialFile) {
  World v;
  const fs::path dl = v.dl();
  // done1 has its final file, half1 only its .vtpart partial file, and new1 has no name and no
  // file at all.
  v.load(json::array({httpTask("done1", dl, "done.bin", "done"), httpTask("half1", dl, "half.bin"),
                      httpTask("new1", dl, "", "queued")}));
  bdxtest::writeFile(dl / "done.bin", "finished");
  bdxtest::writeFile(dl / "half.bin.vtpart", "partial");

  // The name is given with spaces around it, and Rename trims them: the file becomes renamed.bin.
  EXPECT_EQ(errText(v.m().Rename("done1", "  renamed.bin ")), "(none)");
  EXPECT_EQ(bdxtest::readFile(dl / "renamed.bin"), "finished");
  EXPECT_FALSE(fs::exists(dl / "done.bin"));
  EXPECT_EQ(v.data("done1").Filename, "renamed.bin");
  EXPECT_EQ(v.saved("done1")["filename"], "renamed.bin");  // saved at once

  // An unfinished task's partial file is renamed with its .vtpart suffix kept, and no final file
  // appears.
  EXPECT_EQ(errText(v.m().Rename("half1", "whole.bin")), "(none)");
  EXPECT_EQ(bdxtest::readFile(dl / "whole.bin.vtpart"), "partial");
  EXPECT_FALSE(fs::exists(dl / "whole.bin"));
  EXPECT_FALSE(fs::exists(dl / "half.bin.vtpart"));

  // A task that never started only records the name.
  EXPECT_EQ(errText(v.m().Rename("new1", "later.bin")), "(none)");
  EXPECT_EQ(v.data("new1").Filename, "later.bin");
  EXPECT_FALSE(fs::exists(dl / "later.bin"));
  EXPECT_FALSE(fs::exists(dl / "later.bin.vtpart"));
}

TEST(TaskFileOps, RenameRefusals) {
  World w;
  World& v = w;
  // t2 is in the same folder with no file on disk, so the name queued.bin is taken only by its
  // record.
  w.load(json::array({httpTask("t1", w.dl(), "a_b.txt", "done"), httpTask("t2", w.dl(), "queued.bin", "paused")}));
  const fs::path dl = w.dl();
  bdxtest::writeFile(dl / "a_b.txt", "mine");
  // These files and the folder belong to no task; they make their names taken on disk.
  bdxtest::writeFile(dl / "final.bin", "someone else's");
  bdxtest::writeFile(dl / "part.bin.vtpart", "someone else's partial");
  fs::create_directories(dl / "folder");

  struct Case {
    const char* name;
    const char* want;
  };
  // A new name is checked against existing files, the partial file the name would have, folders,
  // and other tasks' names in the folder; every case must leave t1's name and file as they were.
  const Case cases[] = {
      {"", "文件名不合法"},
      {"   ", "文件名不合法"},
      {"..", "文件名不合法"},
      {"sub/", "文件名不合法"},
      {"final.bin", "目标文件夹里已有同名文件"},
      {"part.bin", "目标文件夹里已有同名文件"},   // its partial file is there
      {"folder", "目标文件夹里已有同名文件"},
      {"queued.bin", "目标文件夹里已有同名文件"},  // another task in the folder has it
      {"a:b.txt", "(none)"},                       // sanitises to the current name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(v.m().Rename("t1", c.name)), c.want) << c.name;
    EXPECT_EQ(v.data("t1").Filename, "a_b.txt") << c.name;
    EXPECT_EQ(bdxtest::readFile(dl / "a_b.txt"), "mine") << c.name;
  }
  // No attempt overwrote the file that was already there.
  EXPECT_EQ(bdxtest::readFile(dl / "final.bin"), "someone else's");

  // A name with a path is refused, not cut to its last part behind the user's back.
  for (const char* withFolder : {"../../escape.txt", "a/b.bin", "a\\b.bin"}) {
    // The forward slash, the backslash and the parent path all get the same message, and no file
    // appears under the last part of the name.
    EXPECT_EQ(errText(v.m().Rename("t1", withFolder)), "文件名里不能有 / 或 \\：改名只改名字，要换文件夹请用「移动到…」")
        << withFolder;
  }
  EXPECT_EQ(v.data("t1").Filename, "a_b.txt");
  EXPECT_FALSE(fs::exists(dl / "escape.txt"));
  EXPECT_FALSE(fs::exists(dl / "b.bin"));
}

// A file operation on a task whose last run is still ending waits for it, and
// refuses at once if the task starts transferring again meanwhile.
TEST(TaskFileOps, WaitsForThePreviousRunToEnd) {
  World w;
  World& v = w;
  w.load(json::array({httpTask("t1", w.dl(), "a.bin")}));
  bdxtest::writeFile(w.dl() / "a.bin.vtpart", "partial");
  TaskPtr t = v.task("t1");

  // Holding runMu acts as a run of the task that has not ended yet: Rename has to block on it, so
  // the partial file stays where it is until the lock is released.
  std::unique_lock run(t->runMu);  // the run that is winding down
  auto renamed = std::async(std::launch::async, [&] { return v.m().Rename("t1", "b.bin"); });
  EXPECT_EQ(renamed.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(w.dl() / "a.bin.vtpart"));
  run.unlock();
  EXPECT_EQ(errText(renamed.get()), "(none)");
  EXPECT_TRUE(fs::exists(w.dl() / "b.bin.vtpart"));

  // Second round: Rename waits on runMu again, and the task is set to Downloading while it waits.
  run.lock();
  auto moved = std::async(std::launch::async, [&] { return v.m().Rename("t1", "c.bin"); });
  EXPECT_EQ(moved.wait_for(100ms), std::future_status::timeout);
  t->setStatus(bdx::status::Downloading);  // resumed before the old run ended
  // get() is called while runMu is still held, so Rename must see the status change while it waits
  // and return without ever taking the lock; if it only checked after taking the lock, this line
  // would never return.
  EXPECT_EQ(errText(moved.get()), "正在下载中，请先暂停再改名");
  run.unlock();
  EXPECT_TRUE(fs::exists(w.dl() / "b.bin.vtpart"));
}

// ---------------------------------------------------------------- MoveTo

TEST(TaskFileOps, MoveToWithinOneFileSystem) {
  World w;
  // a and b are sibling folders under the temporary root.
  const fs::path a = w.root() / "a", b = w.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  World& v = w;
  w.load(json::array({httpTask("done1", a, "f.bin", "done"), httpTask("half1", a, "h.bin"),
                       httpTask("new1", a, "", "paused")}));
  bdxtest::writeFile(a / "f.bin", "final");
  bdxtest::writeFile(a / "h.bin.vtpart", "partial");

  // The folder it is in already, written otherwise: nothing moves.
  for (std::string same : {a.string() + "/", a.string() + "/./", (b / ".." / "a").string()}) {
    // A trailing slash, a /./ and b/../a all name folder a: MoveTo succeeds, moves nothing, and
    // Dir keeps a's plain form.
    EXPECT_EQ(errText(v.m().MoveTo("done1", same)), "(none)") << same;
    EXPECT_EQ(v.data("done1").Dir, a.string());
    EXPECT_EQ(bdxtest::readFile(a / "f.bin"), "final");
  }

  // The trailing slash is not kept in Dir, and the state file has the new folder at once.
  EXPECT_EQ(errText(v.m().MoveTo("done1", b.string() + "/")), "(none)");
  EXPECT_EQ(bdxtest::readFile(b / "f.bin"), "final");
  EXPECT_FALSE(fs::exists(a / "f.bin"));
  EXPECT_EQ(v.data("done1").Dir, b.string());
  EXPECT_EQ(v.saved("done1")["dir"], b.string());

  EXPECT_EQ(errText(v.m().MoveTo("half1", b.string())), "(none)");
  EXPECT_EQ(bdxtest::readFile(b / "h.bin.vtpart"), "partial");
  EXPECT_FALSE(fs::exists(a / "h.bin.vtpart"));

  // new1 has no name and no file, so only its Dir changes.
  EXPECT_EQ(errText(v.m().MoveTo("new1", b.string())), "(none)");
  EXPECT_EQ(v.data("new1").Dir, b.string());
}

TEST(TaskFileOps, MoveToRefusals) {
  World w;
  const fs::path a = w.root() / "a", b = w.root() / "b", c = w.root() / "c";
  for (const auto& d : {a, b, c}) fs::create_directories(d);
  World& v = w;
  // t3 is in c under the name f.bin, so c is taken for t1 by a task record, not by a file.
  w.load(json::array({httpTask("t1", a, "f.bin", "done"), httpTask("t2", a, "g.bin", "done"),
                       httpTask("t3", c, "f.bin", "paused")}));
  bdxtest::writeFile(a / "f.bin", "mine");
  bdxtest::writeFile(a / "g.bin", "mine too");
  bdxtest::writeFile(b / "f.bin", "other");
  bdxtest::writeFile(b / "g.bin.vtpart", "other partial");
  // A plain file given as the folder is refused with the same message as a missing folder.
  bdxtest::writeFile(w.root() / "plainfile", "x");

  struct Case {
    const char* id;
    std::string folder;
    const char* want;
  };
  const Case cases[] = {
      {"t1", (w.root() / "missing").string(), "目标文件夹不存在"},
      {"t1", (w.root() / "plainfile").string(), "目标文件夹不存在"},
      {"t1", b.string(), "目标文件夹里已有同名文件"},
      {"t2", b.string(), "目标文件夹里已有同名文件"},  // its partial name is taken
      {"t1", c.string(), "目标文件夹里已有同名文件"},  // another task there has the name
  };
  for (const auto& x : cases) {
    EXPECT_EQ(errText(v.m().MoveTo(x.id, x.folder)), x.want) << x.folder;
    // Every refusal leaves Dir at a.
    EXPECT_EQ(v.data(x.id).Dir, a.string());
  }
  EXPECT_EQ(bdxtest::readFile(a / "f.bin"), "mine");
  EXPECT_EQ(bdxtest::readFile(b / "f.bin"), "other");
}

TEST(TaskFileOps, MoveToAnotherFileSystem) {
  // A tmpfs is a separate file system from the temporary root, so the file has to be carried
  // across rather than renamed in place; the test is skipped where a tmpfs cannot be mounted.
  bdxtest::Tmpfs other("16m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other.error();
  World w;
  const std::string data = bdxtest::randomData(2 * 1024 * 1024 + 5, 7);
  bdxtest::writeFile(w.dl() / "big.bin", data);
  World& v = w;
  w.load(json::array({httpTask("t1", w.dl(), "big.bin", "done")}));

  EXPECT_EQ(errText(v.m().MoveTo("t1", other.path().string())), "(none)");
  EXPECT_FALSE(fs::exists(w.dl() / "big.bin"));
  EXPECT_EQ(bdxtest::sha256File(other.path() / "big.bin"), bdxtest::sha256Of(data));
  EXPECT_EQ(v.data("t1").Dir, other.path().string());
  // Exactly one entry on the target: the moved file, with nothing else left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(other.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(TaskFileOps, MoveToAFullFileSystemChangesNothing) {
  // 256k is smaller than the 1 MiB partial file, so the move runs out of space; the error must say
  // so, the task keeps its folder and its file, and the target is left empty.
  bdxtest::Tmpfs small("256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  World w;
  const std::string data = bdxtest::randomData(1024 * 1024, 8);
  bdxtest::writeFile(w.dl() / "big.bin.vtpart", data);
  World& v = w;
  w.load(json::array({httpTask("t1", w.dl(), "big.bin")}));

  bdx::Error e = v.m().MoveTo("t1", small.path().string());
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("no space"), std::string::npos) << *e;
  EXPECT_EQ(v.data("t1").Dir, w.dl().string());
  EXPECT_EQ(bdxtest::readFile(w.dl() / "big.bin.vtpart"), data);
  EXPECT_TRUE(fs::is_empty(small.path()));
}

// ---------------------------------------------------------------- Recheck

class WithServer : public ::testing::Test {
 protected:
  bdxtest::Nginx nginx;
  std::string a1k = bdxtest::randomData(1024, 11);
  std::string b2k = bdxtest::randomData(2048, 12);
  // Members are built in declaration order, so nginx exists before serve is called on it; urlA
  // serves 1024 bytes and urlB serves 2048.
  std::string urlA = nginx.serve("a.bin", a1k);
  std::string urlB = nginx.serve("b.bin", b2k);
};

// Sets the first segment's done count, so the record must have at least one segment; the Recheck
// tests use 100 for progress and 0 for none.
json withProgress(json t, int64_t done) {
  t["segments"][0]["done"] = done;
  return t;
}

TEST_F(WithServer, RecheckComparesSizesWhenThereIsProgress) {
  World w;
  // A port taken from freePort with no server started on it.
  const std::string gone = "http://127.0.0.1:" + std::to_string(bdxtest::freePort()) + "/a.bin";
  // Answers 200 with the whole length, ignoring the range.
  bdxtest::RawServer noRange([](const bdxtest::RawRequest&, bdxtest::RawConn& c) {
    // Because the server ignores the range, Recheck sees 4096 bytes and reports 4.00 KB, against
    // the 1.00 KB the record holds.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" + std::string(4096, 'x'));
  });
  World& v = w;
  w.load(json::array({withProgress(httpTask("same", w.dl(), "a.bin", "paused", urlA), 100),
                       withProgress(httpTask("grown", w.dl(), "b.bin", "paused", urlB), 100),
                       withProgress(httpTask("missing", w.dl(), "m.bin", "failed", nginx.url("/nope.bin")), 100),
                       withProgress(httpTask("down", w.dl(), "d.bin", "failed", gone), 100),
                       withProgress(httpTask("plain", w.dl(), "p.bin", "paused", noRange.url("/p.bin")), 100)}));
  // Kept to show that a size check leaves the task exactly as it was.
  auto before = v.data("grown");

  auto r = v.m().Recheck("same");
  EXPECT_EQ(errText(r.err), "(none)");
  EXPECT_EQ(r.value, "链接正常，文件大小没有变化。");

  r = v.m().Recheck("grown");
  EXPECT_EQ(r.value,
            "链接可达，但服务器上的文件大小已变化（原来 1.00 KB，现在 2.00 KB）。已下载的部分可能对不上，"
            "建议删掉这个任务重新添加。");
  EXPECT_EQ(v.data("grown"), before);  // a size check changes nothing

  r = v.m().Recheck("missing");
  EXPECT_EQ(errText(r.err), "链接不可达：文件不存在或已被删除（服务器返回 404 Not Found）");
  EXPECT_EQ(v.data("missing").Status, bdx::status::Failed);  // with progress it stays failed

  r = v.m().Recheck("down");
  ASSERT_TRUE(r.err);
  // The connection error's wording comes from the system, so only the prefix is checked, along
  // with something after it.
  EXPECT_EQ(r.err->rfind("链接不可达：", 0), 0u) << *r.err;
  EXPECT_GT(r.err->size(), std::string("链接不可达：").size());

  r = v.m().Recheck("plain");
  EXPECT_EQ(r.value,
            "链接可达，但服务器上的文件大小已变化（原来 1.00 KB，现在 4.00 KB）。已下载的部分可能对不上，"
            "建议删掉这个任务重新添加。");
}

TEST_F(WithServer, RecheckWithoutProgressProbesAndRecoversAFailedTask) {
  World w;
  World& v = w;
  w.load(json::array({withProgress(httpTask("failed", w.dl(), "", "failed", urlA), 0),
                       withProgress(httpTask("paused", w.dl(), "", "paused", urlB), 0),
                       withProgress(httpTask("broken", w.dl(), "", "failed", nginx.url("/nope.bin")), 0)}));
  {
    TaskPtr t = v.task("failed");  // looked up before its lock is taken: Manager before task
    // Under the task's mu the failed task is given an error, three retries and a Total of -1; a
    // recovering recheck must reset all three from its probe.
    std::lock_guard lk(t->mu);
    t->data.Err = "探测失败: boom";
    t->data.Retries = 3;
    t->data.Total = -1;
  }

  auto r = v.m().Recheck("failed");
  EXPECT_EQ(errText(r.err), "(none)");
  EXPECT_EQ(r.value, "链接已恢复，任务已回到已暂停状态，可以继续下载。");
  auto d = v.data("failed");
  EXPECT_EQ(d.Status, bdx::status::Paused);
  EXPECT_EQ(d.Err, "");
  EXPECT_EQ(d.Retries, 0);
  // The plan comes from the probe: 1024 bytes, so the last segment ends at byte 1023, with End
  // inclusive.
  EXPECT_EQ(d.Total, 1024);
  EXPECT_EQ(d.Filename, "a.bin");
  ASSERT_FALSE(d.Segments.empty());
  EXPECT_EQ(d.Segments.back().End, 1023);
  EXPECT_EQ(v.saved("failed")["status"], "paused");

  // A paused task with no progress gets the probed size reported and stays paused.
  r = v.m().Recheck("paused");
  EXPECT_EQ(r.value, "链接正常，文件大小 2.00 KB。");
  EXPECT_EQ(v.data("paused").Status, bdx::status::Paused);

  r = v.m().Recheck("broken");
  EXPECT_EQ(errText(r.err), "链接不可达：文件不存在或已被删除（服务器返回 404 Not Found）");
  EXPECT_EQ(v.data("broken").Status, bdx::status::Failed);
}

// ---------------------------------------------------------------- ChangeURL

TEST_F(WithServer, ChangeURLDropsTheOldProgressAndProbesTheNewLink) {
  World w;
  World& v = w;
  // The task has 512 of a's 1024 bytes.
  w.load(json::array({withProgress(httpTask("t1", w.dl(), "a.bin", "failed", urlA), 512)}));
  {
    TaskPtr t = v.task("t1");
    std::lock_guard lk(t->mu);
    t->data.Err = "连接提前结束";
    t->data.Retries = 2;
  }
  // The partial file holds a's first 512 bytes, and ChangeURL must discard them.
  bdxtest::writeFile(w.dl() / "a.bin.vtpart", a1k.substr(0, 512));

  // The new link comes with spaces around it, and ChangeURL trims them before storing it.
  EXPECT_EQ(errText(v.m().ChangeURL("t1", "  " + urlB + "  ")), "(none)");
  auto d = v.data("t1");
  EXPECT_EQ(d.URL, urlB);
  EXPECT_EQ(d.Status, bdx::status::Paused);
  EXPECT_EQ(d.Err, "");
  EXPECT_EQ(d.Retries, 0);
  EXPECT_EQ(d.Total, 2048);
  // Progress is reset to 0 and the plan is rebuilt for 2048 bytes, ending at 2047; the old partial
  // file is deleted, so none of a's bytes can mix into b.
  EXPECT_EQ(bdx::segmentsDone(d), 0);
  ASSERT_FALSE(d.Segments.empty());
  EXPECT_EQ(d.Segments.back().End, 2047);
  EXPECT_FALSE(fs::exists(w.dl() / "a.bin.vtpart"));
  // The plan comes from the new link's probe: the task counts as probed, here and on disk.
  EXPECT_TRUE(d.Probed);
  EXPECT_EQ(v.saved("t1")["probed"], true);

  // Resumed, it downloads what the new link serves.
  v.m().Resume("t1");
  // Polls for up to 500 × 20 ms, that is 10 s, for the download to finish.
  for (int i = 0; i < 500 && v.task("t1")->getStatus() != bdx::status::Done; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(v.task("t1")->getStatus(), bdx::status::Done) << v.data("t1").Err;
  // The hash must match b2k, which shows that none of the 512 old bytes survived.
  EXPECT_EQ(bdxtest::sha256File(w.dl() / v.data("t1").Filename), bdxtest::sha256Of(b2k));
}

TEST_F(WithServer, ChangeURLCases) {
  World w;
  World& v = w;
  w.load(json::array({httpTask("done1", w.dl(), "a.bin", "done", urlA), httpTask("p1", w.dl(), "p.bin", "paused", urlA)}));
  bdxtest::writeFile(w.dl() / "a.bin", a1k);

  // A finished task stays finished and keeps its file.
  EXPECT_EQ(errText(v.m().ChangeURL("done1", urlB)), "(none)");
  // A finished task gets the new link and the probed Total of 2048, but it keeps Done and its file
  // still holds a1k.
  EXPECT_EQ(v.data("done1").Status, bdx::status::Done);
  EXPECT_EQ(v.data("done1").Total, 2048);
  EXPECT_EQ(bdxtest::readFile(w.dl() / "a.bin"), a1k);

  // A link whose scheme is written in capitals is a link.
  std::string upper = urlB;
  // Writes the first four characters of the scheme in capitals.
  upper.replace(0, 4, "HTTP");
  EXPECT_EQ(errText(v.m().ChangeURL("p1", upper)), "(none)");
  EXPECT_EQ(v.data("p1").URL, upper);

  // A link that fails its probe is still taken; the failure shows in the task.
  EXPECT_EQ(errText(v.m().ChangeURL("p1", nginx.url("/nope.bin"))), "(none)");
  // The failed probe is recorded in Err, while the link is still stored and the task stays Paused.
  EXPECT_EQ(v.data("p1").Err, "新链接探测失败：文件不存在或已被删除（服务器返回 404 Not Found）");
  EXPECT_EQ(v.data("p1").Status, bdx::status::Paused);

  auto before = v.data("p1");
  // p1 and an unknown id get the same message, so the link is checked before the task is looked
  // up.
  for (const char* bad : {"sftp://127.0.0.1/x.bin", "http://", "not a link", "", "magnet:?xt=urn:btih:abc",
                          "file:///etc/passwd"}) {
    EXPECT_EQ(errText(v.m().ChangeURL("p1", bad)), "链接不合法，需要 http、https、ftp 或 ftps 地址") << bad;
    EXPECT_EQ(errText(v.m().ChangeURL("nosuchtask00", bad)), "链接不合法，需要 http、https、ftp 或 ftps 地址") << bad;
  }
  // No rejected link changed p1.
  EXPECT_EQ(v.data("p1"), before);
}

// ---------------------------------------------------------------- RemoveWithFiles

TEST(TaskFileOps, RemoveWithFilesDeletesOnlyTheTasksOwnContent) {
  World w;
  World& v = w;
  const fs::path dl = w.dl();
  // A torrent placed under a root of its own; the user put a file of theirs in
  // there afterwards. Its metadata is the stored .torrent file.
  auto album = bdxtest::makeTorrent(dl, "Album", {{"cd1/01.flac", 3000}, {"cd1/art/front.jpg", 100}, {"02.flac", 2000}},
                                    "http://127.0.0.1:9/announce");
  // The stored .torrent file is named by its infoHash under the root's torrents folder; removing
  // the task must delete it.
  bdxtest::writeFile(w.root() / "torrents" / (album.infoHash + ".torrent"), album.bytes);
  // A file of the user's inside the torrent's root folder keeps that folder from being removed.
  bdxtest::writeFile(dl / "Album" / "cover I added.jpg", "the user's");
  // The engine's file for pieces shared with skipped files, left by the torrent;
  // another torrent's beside it.
  const fs::path albumParts = dl / ("." + album.infoHash + ".parts");
  // Another torrent's parts file beside this one must survive.
  const fs::path otherParts = dl / ("." + std::string(40, '0') + ".parts");
  bdxtest::writeFile(albumParts, "pieces");
  bdxtest::writeFile(otherParts, "pieces");
  json bt = btTask("bt", dl, "Album");
  bt["infoHash"] = album.infoHash;
  bt["torrentFile"] = album.infoHash + ".torrent";
  bt["btRoot"] = "Album";
  bt["status"] = "done";
  // A torrent that never placed its content: the folder of its name is the user's.
  json unplaced = btTask("unplaced", dl, "Photos");
  bdxtest::writeFile(dl / "Photos" / "wedding.jpg", "the user's photo");
  // A finished task whose file the user has replaced by another file of that name.
  json replaced = httpTask("replaced", dl, "r.bin", "done");
  // The recorded fileId is not the identity of the r.bin written below, so that file counts as the
  // user's and stays.
  replaced["fileId"] = "1:1";
  bdxtest::writeFile(dl / "r.bin", "the user's r.bin");
  // An unfinished task that has only its name in common with a file of the user's.
  bdxtest::writeFile(dl / "budget.xlsx", "the user's budget");

  // The records include empty names and a name of .. under deep; none of them may lead to removing
  // anything outside the task's own files.
  w.load(json::array({httpTask("file", dl, "f.bin", "done"), httpTask("part", dl, "p.bin"),
                      httpTask("dirname", dl, "adir", "done"), httpTask("noname", dl, ""), bt, unplaced,
                      btTask("btdots", dl / "deep", ".."), btTask("btempty", dl, ""), replaced,
                      httpTask("budget", dl, "budget.xlsx")}));
  bdxtest::writeFile(dl / "f.bin", "x");
  bdxtest::writeFile(dl / "f.bin.other", "neighbour");
  bdxtest::writeFile(dl / "p.bin.vtpart", "x");
  bdxtest::writeFile(dl / "adir" / "inside", "not a task's file");
  bdxtest::writeFile(dl / "deep" / "keep", "x");
  // The name an empty filename with the partial suffix would give; it is checked after every
  // removal.
  bdxtest::writeFile(dl / ".vtpart", "not ours either");

  // The list ends with an unknown id; every task must be gone afterwards.
  for (const char* id : {"file", "part", "dirname", "noname", "bt", "unplaced", "btdots", "btempty", "replaced",
                         "budget", "nosuchtask00"}) {
    v.m().RemoveWithFiles(id);
    EXPECT_FALSE(v.task(id)) << id;
    EXPECT_TRUE(fs::exists(dl / ".vtpart")) << id;
  }
  EXPECT_FALSE(fs::exists(dl / "f.bin"));
  EXPECT_FALSE(fs::exists(dl / "p.bin.vtpart"));
  EXPECT_EQ(bdxtest::readFile(dl / "f.bin.other"), "neighbour");
  EXPECT_EQ(bdxtest::readFile(dl / "adir" / "inside"), "not a task's file");
  EXPECT_TRUE(fs::exists(dl / "deep" / "keep"));
  // The torrent's files and the folders they leave empty go; the user's file
  // keeps the root.
  EXPECT_FALSE(fs::exists(dl / "Album" / "cd1"));
  EXPECT_FALSE(fs::exists(dl / "Album" / "02.flac"));
  EXPECT_EQ(bdxtest::readFile(dl / "Album" / "cover I added.jpg"), "the user's");
  EXPECT_FALSE(fs::exists(w.root() / "torrents" / (album.infoHash + ".torrent")));
  EXPECT_FALSE(fs::exists(albumParts));
  EXPECT_TRUE(fs::exists(otherParts));
  EXPECT_EQ(bdxtest::readFile(dl / "Photos" / "wedding.jpg"), "the user's photo");
  EXPECT_EQ(bdxtest::readFile(dl / "r.bin"), "the user's r.bin");
  EXPECT_EQ(bdxtest::readFile(dl / "budget.xlsx"), "the user's budget");
  // No task is left in the Manager.
  EXPECT_TRUE(v.m().tasksInOrder().empty());

  // With nothing of the user's inside, the root goes as well.
  fs::remove(dl / "Album" / "cover I added.jpg");
  // Rebuilt without the art folder and under a new World, since the first World's Manager no
  // longer has the bt task; bt's dir still points into w's downloads folder.
  album = bdxtest::makeTorrent(dl, "Album", {{"cd1/01.flac", 3000}, {"02.flac", 2000}}, "http://127.0.0.1:9/announce");
  bt["infoHash"] = album.infoHash;
  bt["torrentFile"] = album.infoHash + ".torrent";
  World again;
  bdxtest::writeFile(again.root() / "torrents" / (album.infoHash + ".torrent"), album.bytes);
  again.load(json::array({bt}));
  again.m().RemoveWithFiles("bt");
  // With nothing of the user's inside it, the Album root is removed too.
  EXPECT_FALSE(fs::exists(dl / "Album"));
}

// Rename and MoveTo carry the task's own file along; a file of the user's that
// has the task's name is neither renamed nor moved.
TEST(TaskFileOps, RenameAndMoveToLeaveAFileThatOnlySharesTheName) {
  World w;
  World& v = w;
  const fs::path dl = w.dl(), other = w.root() / "other";
  fs::create_directories(other);
  // The user's report.pdf and the task's partial file lie side by side under the task's name.
  v.load(json::array({httpTask("t1", dl, "report.pdf")}));
  bdxtest::writeFile(dl / "report.pdf", "the user's report");
  bdxtest::writeFile(dl / "report.pdf.vtpart", "partial");

  // Rename carries only the partial file along.
  EXPECT_EQ(errText(v.m().Rename("t1", "new.pdf")), "(none)");
  EXPECT_EQ(bdxtest::readFile(dl / "report.pdf"), "the user's report");
  EXPECT_EQ(bdxtest::readFile(dl / "new.pdf.vtpart"), "partial");
  EXPECT_FALSE(fs::exists(dl / "new.pdf"));
  EXPECT_FALSE(fs::exists(dl / "report.pdf.vtpart"));

  // A new file of the user's now has the task's name; MoveTo must leave it and carry only the
  // partial, and the task's FileID must follow the moved file.
  bdxtest::writeFile(dl / "new.pdf", "another file of the user's");
  EXPECT_EQ(errText(v.m().MoveTo("t1", other.string())), "(none)");
  EXPECT_EQ(bdxtest::readFile(dl / "new.pdf"), "another file of the user's");
  EXPECT_EQ(bdxtest::readFile(other / "new.pdf.vtpart"), "partial");
  EXPECT_FALSE(fs::exists(other / "new.pdf"));
  // The moved file is the one the task goes on with.
  EXPECT_EQ(v.data("t1").FileID, bdx::platform::fileIdentity((other / "new.pdf.vtpart").string()));
}

}  // namespace
