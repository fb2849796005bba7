// A .torrent file comes from anywhere: a web page, a mail attachment, a second
// start of the program. Its bytes go through intake, which reads them, keeps a
// copy and makes a task. Whatever the bytes, intake must not crash, and it must
// refuse them with its own message or make a task that is safe to keep: one
// plain file name inside the download folder, a size that is no negative
// number, a link that the engine reads back to the same info hash, a stored
// copy equal to the bytes (which a second intake of them leaves alone), and a
// state file that reads back. Removing the task removes the copy.
//
// The Manager runs in a folder of its own with no transfers and no BitTorrent
// client (null_runners.h), and no slot to start anything in.
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bt/bt_engine.h"
#include "engine/filename.h"
#include "engine/manager.h"
#include "engine/state_file.h"
#include "null_runners.h"
#include "base/strutil.h"

using namespace bdx;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

fs::path root;
Manager* m;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool isLowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)::unshare(CLONE_NEWNET);  // where allowed; nothing here opens a connection anyway
  std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/bdx-torrentfuzz-XXXXXX" : "/tmp/bdx-torrentfuzz-XXXXXX";
  check(::mkdtemp(tmpl.data()) != nullptr);
  root = tmpl;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  fs::create_directories(root / "app");
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  std::ofstream(root / "app" / "valtrune-state.json")
      << R"({"settings":{"downloadDir":")" + (root / "dl").string() + R"(","btDHT":false}})";
  m = fuzz::managerWithoutTransfers((root / "app").string()).release();
  m->UpdateSettings([](Settings& s) { s.MaxConcurrent = 0; });  // nothing starts: the tasks only wait in the list
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto r = m->AddTorrentData(bytes);
  if (!r.ok()) {
    check(startsWith(*r.err, "种子文件无效: ") || *r.err == "该种子任务已存在");
    return 0;
  }
  const taskData d = r.value->snapshot();
  check(d.isBT() && d.Status == status::Queued);
  check(d.InfoHash.size() == 40 && isLowerHex(d.InfoHash));
  check(isPlainFilename(d.Filename) && validUtf8(d.Filename) == d.Filename);
  check(d.Total >= 0);
  check(d.TorrentFile == d.InfoHash + ".torrent");
  const fs::path stored = root / "app" / "torrents" / d.TorrentFile;
  check(readAll(stored) == bytes);

  auto link = btParseMagnet(d.URL);
  check(link.ok() && hexLower(link.value.infoHash) == d.InfoHash);

  auto again = m->AddTorrentData(bytes);
  check(!again.ok() && *again.err == "该种子任务已存在");
  check(readAll(stored) == bytes);

  stateFile st;
  st.settings = defaultSettings();
  check(decodeState(readAll(root / "app" / "valtrune-state.json"), st));
  bool found = false;
  for (const auto& t : st.tasks) found = found || t.InfoHash == d.InfoHash;
  check(found);

  m->Remove(d.ID);
  check(!fs::exists(stored));
  check(m->tasksInOrder().empty());
  return 0;
}
