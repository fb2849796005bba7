#include "app/state_dir.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/startup_log.h"
#include "base/strutil.h"
#include "desktop/desktop.h"
#include "platform/platform.h"

namespace bdx {

namespace fs = std::filesystem;

std::string resolveStateDir() {
  if (auto exe = platform::executablePath()) {
    fs::path dir = exe->parent_path();
    const std::string probe = platform::pathToUtf8(dir / ".valtrune-write-test");
    // A new file of its own, never one that something put at the name first
    // (a link from there would lead the test's write into another file).
    std::string err;
    platform::removeFile(probe, err);
    platform::RandomAccessFile f;
    if (f.create(probe, err)) {
      f.close();
      platform::removeFile(probe, err);
      return platform::pathToUtf8(dir);
    }
  }
  // The state holds links that may carry access tokens: a folder made here is
  // the user's alone. One that exists keeps the permissions it has.
  const std::string home = platform::pathToUtf8(platform::homeDir() / ".valtrune");
  platform::createPrivateFolder(home);
  return home;
}

void lockStateDir(const std::string& dir) {
  std::string err;
  for (int tries = 0;; ++tries) {
    switch (platform::lockFolder(dir, kStateLockName, err)) {
      case platform::FolderLock::Taken: return;
      case platform::FolderLock::Failed:
        // A folder that cannot hold the lock file cannot hold the state either;
        // that is no reason not to start (the state is then not saved).
        slogf("state folder lock: %s", err.c_str());
        return;
      case platform::FolderLock::Held: break;
    }
    // An instance of another version that has just handed over may still be
    // on its way out; a running one keeps the lock for good.
    if (tries >= 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  slogf("state folder in use by another instance: %s", dir.c_str());
  fatalErr(strf("状态目录 %s 正被另一个 Brindlex 使用，请先退出它再启动。", dir.c_str()));
}

}  // namespace bdx
