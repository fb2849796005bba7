// The user's own files beside the downloads, through the real program: a task
// touches only what it created. Files of the user's with the names a task
// would use are planted first, and their SHA-256 is checked after every
// operation. Also what the program must not leave to chance on disk: damaged
// or swapped partial files, data counted before it is synced, names too long
// for the file system, and the privacy of its state.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "base/strutil.h"
#include "base/url.h"
#include "support/bt_swarm.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/task_records.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Files of the user's, planted before the program runs and checked after
// every operation: still regular files, with the same content.
class UserFiles {
 public:
  void plant(const fs::path& p, const std::string& data) {
    writeFile(p, data);
    sums_[p] = sha256Of(data);
  }
  void expectIntact(const std::string& after) const {
    for (const auto& [p, sum] : sums_) {
      EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::regular) << "after " << after << ": " << p;
      EXPECT_EQ(sha256File(p), sum) << "after " << after << ": " << p;
    }
  }

 private:
  std::map<fs::path, std::string> sums_;
};

// Adds one link; `conns` connections when given (nginx's /slow/ sends 100 KiB/s on each).
std::string addLink(Instance& in, const std::string& link, int conns = 0) {
  json body = {{"urls", link}};
  if (conns) body["conns"] = conns;
  auto r = in.api().postJSON("/api/add", body);
  EXPECT_EQ(r.json()["added"], 1) << r.body;
  const json st = in.api().status();
  for (const auto& t : st["tasks"])
    if (t["url"] == link) return t["id"];
  ADD_FAILURE() << "no task for " << link;
  return "";
}

std::string addTorrent(Instance& in, const TestTorrent& t) {
  auto r = in.api().postJSON("/api/addtorrent", {{"name", "x.torrent"}, {"data", bdx::base64Encode(t.bytes)}});
  EXPECT_EQ(r.status, 200) << r.body;
  const json st = in.api().status();
  for (const auto& v : st["tasks"])
    if (v["url"].get<std::string>().find(t.infoHash) != std::string::npos) return v["id"];
  ADD_FAILURE() << "no task for " << t.root;
  return "";
}

// The task's view once `cond` holds for it (null views never do).
json waitTask(Instance& in, const std::string& id, const std::function<bool(const json&)>& cond,
              std::chrono::milliseconds limit = 60s) {
  json last;
  bool ok = pollUntil(
      [&] {
        last = in.api().task(id);
        return last.is_object() && cond(last);
      },
      limit);
  EXPECT_TRUE(ok) << last.dump();
  return last;
}

json waitStatus(Instance& in, const std::string& id, const std::string& status,
                std::chrono::milliseconds limit = 60s) {
  return waitTask(in, id, [&](const json& t) { return t["status"] == status; }, limit);
}

// Pauses once the task has at least `bytes`, and waits until it is paused.
json pauseAt(Instance& in, const std::string& id, int64_t bytes) {
  waitTask(in, id, [&](const json& t) { return t["downloaded"].get<int64_t>() >= bytes; });
  EXPECT_EQ(in.api().postJSON("/api/pause", {{"id", id}}).status, 200);
  json v = waitStatus(in, id, "paused");
  std::this_thread::sleep_for(300ms);  // the run lets go of its file
  return v;
}

void command(Instance& in, const std::string& route, const json& body) {
  auto r = in.api().postJSON(route, body);
  EXPECT_EQ(r.status, 200) << route << ": " << r.body;
}

void expectDownloaded(const json& view, const std::string& data) {
  ASSERT_TRUE(view.contains("path")) << view.dump();
  EXPECT_EQ(sha256File(view["path"].get<std::string>()), sha256Of(data)) << view.dump();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// "删除任务和文件" of a paused download never deletes a file of the user's that
// has the name the link suggests: the download never takes that name.
TEST(UserFiles, ADownloadNeverTakesTheNameOfAUsersFile) {
  Nginx nginx;
  Instance in;
  UserFiles user;
  user.plant(in.downloads() / "budget.xlsx", "the user's budget");
  const std::string data = randomData(1500000, 21);
  in.start();
  const std::string id = addLink(in, nginx.serve("slow/budget.xlsx", data), 2);
  json v = pauseAt(in, id, 100000);
  EXPECT_EQ(v["filename"], "budget (1).xlsx");
  user.expectIntact("pause");
  command(in, "/api/removefiles", {{"id", id}});
  user.expectIntact("removefiles");
  EXPECT_FALSE(fs::exists(in.downloads() / "budget (1).xlsx.vtpart"));
}

// A task that shares its name with a file of the user's (one put there while
// the task waited) renames, hashes and deletes only its partial file.
TEST(UserFiles, AnUnfinishedTaskWorksOnlyOnItsPartialFile) {
  Instance in;
  UserFiles user;
  user.plant(in.downloads() / "report.pdf", "the user's report");
  writeFile(in.downloads() / "report.pdf.vtpart", randomData(1024, 22));
  writeState(in, json::array({httpTaskRecord("aaaaaaaaaaaa", in.downloads(), "report.pdf")}));
  in.start();

  auto r = in.api().postJSON("/api/hash", {{"id", "aaaaaaaaaaaa"}});
  EXPECT_EQ(r.status, 400) << r.body;
  user.expectIntact("hash");

  command(in, "/api/rename", {{"id", "aaaaaaaaaaaa"}, {"name", "new.pdf"}});
  user.expectIntact("rename");
  EXPECT_EQ(readFile(in.downloads() / "new.pdf.vtpart").size(), 1024u);
  EXPECT_FALSE(fs::exists(in.downloads() / "report.pdf.vtpart"));
  EXPECT_FALSE(fs::exists(in.downloads() / "new.pdf"));

  command(in, "/api/removefiles", {{"id", "aaaaaaaaaaaa"}});
  user.expectIntact("removefiles");
  EXPECT_FALSE(fs::exists(in.downloads() / "new.pdf.vtpart"));
}

// A torrent whose root file or folder exists already downloads under a free
// numbered root instead, keeps it across restarts, and removing it with its
// files deletes only the torrent's own files.
TEST(UserFiles, ATorrentNeverWritesIntoOrDeletesWhatWasThere) {
  Tracker tr;
  TempDir src;
  auto photos = makeTorrent(src / "a", "Photos", {{"wedding.jpg", 70000}, {"trip/beach.jpg", 50000}},
                            tr.announceURL());
  auto notes = makeTorrent(src / "b", "notes.txt", {{"", 30000}}, tr.announceURL(), 16384, 5);
  Peer seeder;
  seeder.seed(photos);
  seeder.seed(notes);
  ASSERT_TRUE(tr.waitCount(photos.infoHash, seeder.port(), 1));
  ASSERT_TRUE(tr.waitCount(notes.infoHash, seeder.port(), 1));

  Instance in;
  const int btPort = prepareBTInstance(in);
  UserFiles user;
  user.plant(in.downloads() / "Photos" / "wedding.jpg", "the user's own wedding photo");
  user.plant(in.downloads() / "notes.txt", "forty bytes of the user's notes, typed..");
  in.start();
  const std::string p = addTorrent(in, photos), n = addTorrent(in, notes);
  json pv = waitStatus(in, p, "done");
  json nv = waitStatus(in, n, "done");
  user.expectIntact("download");
  EXPECT_EQ(pv["filename"], "Photos (1)");
  EXPECT_EQ(nv["filename"], "notes (1).txt");
  std::string why;
  EXPECT_TRUE(sameContent(photos, in.downloads(), why, "Photos (1)")) << why;
  EXPECT_TRUE(sameContent(notes, in.downloads(), why, "notes (1).txt")) << why;

  // After a restart the finished torrents seed from where they lie.
  const size_t announced = tr.count(notes.infoHash, btPort, "started");
  in.stop();
  in.start();
  ASSERT_TRUE(tr.waitCount(notes.infoHash, btPort, announced + 1, "started"));
  EXPECT_EQ(in.api().task(n)["filename"], "notes (1).txt");
  auto hash = in.api().postJSON("/api/hash", {{"id", n}});
  EXPECT_EQ(hash.json()["sha256"], notes.sha256.at("notes.txt"));
  user.expectIntact("restart");

  // The user keeps a file of their own in the torrent's folder.
  user.plant(in.downloads() / "Photos (1)" / "mine.txt", "put here by the user");
  command(in, "/api/removefiles", {{"id", p}});
  user.expectIntact("removefiles of the folder torrent");
  EXPECT_FALSE(fs::exists(in.downloads() / "Photos (1)" / "wedding.jpg"));
  EXPECT_FALSE(fs::exists(in.downloads() / "Photos (1)" / "trip"));
  command(in, "/api/removefiles", {{"id", n}});
  user.expectIntact("removefiles of the file torrent");
  EXPECT_FALSE(fs::exists(in.downloads() / "notes (1).txt"));
}

// A link planted at the partial file's name, before the download or while it
// is paused, is never followed: the file it points to stays as it was.
TEST(UserFiles, APlantedLinkIsNeverFollowed) {
  Nginx nginx;
  Instance in;
  UserFiles user;
  const fs::path victim = in.home() / ".bashrc";
  user.plant(victim, "export PATH=$HOME/bin:$PATH\n");
  fs::create_symlink(victim, in.downloads() / "tool.tar.gz.vtpart");
  const std::string data = randomData(300000, 23), slow = randomData(900000, 24);
  in.start();

  json v = waitStatus(in, addLink(in, nginx.serve("tool.tar.gz", data)), "done");
  user.expectIntact("download");
  expectDownloaded(v, data);
  EXPECT_EQ(fs::read_symlink(in.downloads() / "tool.tar.gz.vtpart"), victim);

  const std::string id = addLink(in, nginx.serve("slow/later.bin", slow), 2);
  v = pauseAt(in, id, 100000);
  const fs::path part = v["path"].get<std::string>() + ".vtpart";
  fs::remove(part);
  fs::create_symlink(victim, part);
  command(in, "/api/resume", {{"id", id}});
  v = waitStatus(in, id, "done");
  user.expectIntact("resume");
  expectDownloaded(v, slow);
}

// A partial file that is no longer what the task left (cut short, or replaced
// by another file of the same size) is never completed as it is: the download
// starts again from zero and ends with the right bytes.
TEST(UserFiles, ADamagedPartialFileIsDownloadedAgain) {
  Nginx nginx;
  Instance in;
  const std::string a = randomData(1200000, 25), b = randomData(1200000, 26);
  in.start();
  struct Damage {
    const char* what;
    std::string data;
    std::function<void(const fs::path&)> apply;
  };
  const Damage cases[] = {
      {"truncated", a, [](const fs::path& part) { fs::resize_file(part, 0); }},
      {"swapped", b,
       [](const fs::path& part) {
         const fs::path zeros = part.string() + ".zeros";
         writeFile(zeros, std::string(fs::file_size(part), '\0'));
         fs::rename(zeros, part);
       }},
      // Deleted, and a new file of zeros of the same size made in its place:
      // where the file system gives the new file the same inode, only its
      // birth time (or change time) tells them apart.
      {"recreated", b,
       [](const fs::path& part) {
         const std::string zeros(fs::file_size(part), '\0');
         struct stat before {};
         ::stat(part.c_str(), &before);
         fs::remove(part);
         // File systems tend to give the freed inode to one of the next new files.
         std::vector<fs::path> others;
         bool same = false;
         for (int i = 0; i < 64 && !same; ++i) {
           const fs::path cand = part.string() + ".new" + std::to_string(i);
           writeFile(cand, zeros);
           struct stat st {};
           ::stat(cand.c_str(), &st);
           same = st.st_ino == before.st_ino;
           if (same) fs::rename(cand, part);
           else others.push_back(cand);
         }
         for (const auto& o : others) fs::remove(o);
         if (!same) {
           writeFile(part, zeros);
           std::cerr << "note: no new file got the old inode here\n";
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = addLink(in, nginx.serve(std::string("slow/") + c.what + ".bin", c.data), 2);
    json v = pauseAt(in, id, int64_t(c.data.size()) / 3);
    c.apply(v["path"].get<std::string>() + ".vtpart");
    command(in, "/api/resume", {{"id", id}});
    expectDownloaded(waitStatus(in, id, "done", 90s), c.data);
  }
}

// Every state save that counts bytes of a running download comes after a sync
// of its partial file, and "done" comes after the data, the rename and the
// folder entry are on disk.
TEST(UserFiles, CountedBytesAreOnDiskFirst) {
  Nginx nginx;
  Instance in;
  TempDir trace;
  const fs::path log = trace / "syscalls";
  // The leak check at exit cannot run under a tracer; the other tests keep it.
  in.setLauncher({"env", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0", "strace", "-f", "-y", "-s", "4096", "-o",
                  log.string(), "-e",
                  "trace=openat,fdatasync,fsync,rename,renameat,renameat2"});
  const std::string data = randomData(1000000, 27);
  in.start();
  const std::string id = addLink(in, nginx.serve("slow/synced.bin", data), 2);
  expectDownloaded(waitStatus(in, id, "done"), data);
  // Ended by the program itself: a signal would only make strace let go of it.
  in.api().post("/api/quit");
  EXPECT_EQ(in.waitExit(), 0);

  const std::string part = (in.downloads() / "synced.bin.vtpart").string();
  const std::string state = in.stateFile().string();
  bool open = false, syncedSinceSave = false, finished = false, dirSynced = false;
  int countedSaves = 0;
  std::istringstream lines(readFile(log));
  for (std::string l; std::getline(lines, l);) {
    const bool onPart = l.find(part) != std::string::npos;
    if (l.find("openat(") != std::string::npos && onPart && l.find("O_EXCL") != std::string::npos) open = true;
    if (l.find("fdatasync(") != std::string::npos && onPart) syncedSinceSave = true;
    if (l.find("rename") != std::string::npos && l.find(state + ".tmp\"") != std::string::npos && open &&
        !finished) {
      // A save while the partial file is open counts its bytes.
      EXPECT_TRUE(syncedSinceSave) << l;
      ++countedSaves;
      syncedSinceSave = false;
    }
    if (l.find("rename") != std::string::npos && onPart && l.find("synced.bin\"") != std::string::npos) {
      EXPECT_TRUE(syncedSinceSave) << "renamed before its data was synced: " << l;
      finished = true;
    }
    if (finished && l.find("fsync(") != std::string::npos && l.find("<" + in.downloads().string() + ">") != std::string::npos)
      dirSynced = true;
  }
  EXPECT_TRUE(open);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(dirSynced);
  EXPECT_GT(countedSaves, 1);
}

// A server's file name too long for the file system is cut to fit, keeping
// its extension and whole characters, instead of failing the task for good.
TEST(UserFiles, AFileNameTooLongForTheFileSystemIsShortened) {
  std::string han;
  for (int i = 0; i < 94; ++i) han += "长";
  const std::string data = randomData(50000, 28);
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    RawServer::serveRange(req, c, data,
                          "Content-Disposition: attachment; filename*=UTF-8''" + bdx::queryEscape(han) + ".pdf\r\n");
  });
  Instance in;
  in.start();
  json v = waitStatus(in, addLink(in, srv.url("/long")), "done");
  const std::string name = v["filename"];
  EXPECT_LE(name.size() + std::string(".vtpart").size(), 255u) << name;
  EXPECT_TRUE(bdx::endsWith(name, ".pdf")) << name;
  EXPECT_TRUE(bdx::startsWith(han, name.substr(0, name.size() - 4))) << name;
  EXPECT_GT(name.size(), 200u);
  expectDownloaded(v, data);
}

// The state folder made in the home folder is the user's alone, one the user
// has set up keeps its permissions, and the state file is never readable by
// others: its links may carry access tokens.
TEST(UserFiles, TheStateIsPrivate) {
  Instance portable;
  portable.start();
  addLink(portable, "http://127.0.0.1:9/x.bin");
  portable.stop();
  EXPECT_EQ(modeOf(portable.stateFile()), 0600u);

  Instance in;
  std::string app = in.appDir().string();
  if (::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, app.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot make a read-only mount here";
  const fs::path home = in.home() / ".valtrune";
  in.start();
  addLink(in, "http://127.0.0.1:9/y.bin");
  in.stop();
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(home / "valtrune-state.json"), 0600u);
  ::chmod(home.c_str(), 0710);
  in.start();
  in.stop();
  ::umount(app.c_str());
  EXPECT_EQ(modeOf(home), 0710u);
}
