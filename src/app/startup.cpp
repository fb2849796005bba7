// The program's entry: options, state folder, start-up log, single-instance
// check, the Manager and its workers, the route table and the listener, then
// the platform end.
#include "app/startup.h"

#include <cstdio>
#include <iostream>
#include <thread>

#include "api/api.h"
#include "app/launch_target.h"
#include "app/options.h"
#include "app/process_values.h"
#include "app/single_instance.h"
#include "app/startup_log.h"
#include "app/state_dir.h"
#include "engine/manager.h"
#include "engine/strutil.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace bdx {

int runMain(int argc, char** argv) {
  platform::blockTerminationSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? platform::pathToUtf8(platform::pathFromUtf8(argv[0]).filename()) : "brindlex";

  // 1. Options.
  Options opt;
  ParseOutcome po = parseOptions(args, opt);
  if (po.kind == ParseOutcome::Kind::Help) {
    std::fputs(usageText(program).c_str(), stdout);
    return 0;
  }
  if (po.kind == ParseOutcome::Kind::Error) {
    std::fprintf(stderr, "%s\n%s", po.message.c_str(), usageText(program).c_str());
    return 2;
  }
  startMinimized = opt.tray;
  if (opt.version) {
    showVersion();
    return 0;
  }
  const int port = static_cast<int>(opt.port);

  // 2. Page address and launch target.
  uiURL = strf("http://127.0.0.1:%d/", port);
  std::optional<launchTarget> target = extractLaunchTarget(opt.rest);

  // 3-4. State folder and start-up log.
  initStartupLog(resolveStateDir());
  slogf("start: %s pid=%d args=%s launchTarget=%s", kVersion, platform::processId(), quoteList(args).c_str(),
        target ? "true" : "false");

  // 5-6. Single instance.
  runSingleInstanceCheck(port, target);
  slogf("single-instance: no running instance on port %d, this process is primary", port);

  // 7-9. The Manager.
  const std::string stateDir = resolveStateDir();
  lockStateDir(stateDir);
  auto mgr = Manager::NewManager(stateDir);
  Manager& m = *mgr;
  slogf("manager ready: stateDir=%s downloadDir=%s", stateDir.c_str(), m.GetSettings().DownloadDir.c_str());
  autostartSilent.store(m.GetSettings().SilentStart);
  appMgr = &m;

  // 10. -dir.
  if (!opt.dir.empty()) {
    // Resolved here, once: a relative folder stored as such would follow
    // whatever working directory a later start happens to have.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(platform::pathFromUtf8(opt.dir), ec);
    if (ec) {
      slogf("-dir %s ignored: the working directory is unknown", opt.dir.c_str());
    } else {
      const std::string dir = platform::pathToUtf8(p.lexically_normal());
      m.UpdateSettings([&](Settings& s) { s.DownloadDir = dir; });
    }
  }

  // 11. Launch target.
  if (target) applyLaunchTarget(m, *target);

  // 12. Background workers.
  std::thread([&m] { m.attachDoneBTSeeds(); }).detach();
  std::thread([&m] { m.sampler(); }).detach();
  std::thread([&m] { m.autosave(); }).detach();

  // The desktop's own services that the routes reach through hooks.
  installDesktopHooks();

  // 13-15. Routes and listener.
  ApiServer server(port, buildRoutes(m), &m.pairing);
  const std::string addr = strf("127.0.0.1:%d", port);
  std::string err;
  if (!server.listen(err)) {
    slogf("listen FAILED on %s: %s", addr.c_str(), err.c_str());
    if (runningVersion(port)) {
      surfaceRunningInstance(port);
      std::fflush(stdout);
      std::_Exit(0);
    }
    fatalErr(strf("无法监听 %s：%s", addr.c_str(), err.c_str()));
  }
  slogf("listener up: %s", addr.c_str());
  server.serveInBackground();

  // 16. Banner.
  std::printf("%s 已启动: %s  (状态目录: %s, 下载目录: %s)\n", kVersion, uiURL.c_str(), stateDir.c_str(),
              m.GetSettings().DownloadDir.c_str());
  std::fflush(stdout);

  // 17. The platform end: the Windows shell, or the Linux browser and signal wait.
  int status = runDesktop();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace bdx
