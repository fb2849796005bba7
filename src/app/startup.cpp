// The program's entry: options, state folder, start-up log, single-instance
// check, the Manager, the desktop's services, the route table and the
// listener, the platform end, and the stop of all of it.
#include "app/startup.h"

#include <cstdio>
#include <iostream>
#include <thread>

#include "api/api.h"
#include "app/launch_target.h"
#include "app/options.h"
#include "api/process_values.h"
#include "app/single_instance.h"
#include "platform/startup_log.h"
#include "app/state_dir.h"
#include "app/engine_setup.h"
#include "api/desktop_port.h"
#include "engine/download_folder.h"
#include "engine/engine_events.h"
#include "base/strutil.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "platform/self_connection.h"

namespace bdx {

int runMain(int argc, char** argv) {
  platform::blockTerminationSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? platform::pathToUtf8(platform::pathFromUtf8(argv[0]).filename()) : "brindlex";

  // Options.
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

  // -dir, resolved here, once: a relative folder stored as such would follow
  // whatever working directory a later start happens to have. A folder that
  // downloads may not go into ends the start with the reason.
  std::string dirOverride;
  bool dirUnresolved = false;
  if (!opt.dir.empty()) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(platform::pathFromUtf8(opt.dir), ec);
    dirUnresolved = static_cast<bool>(ec);
    if (!ec) dirOverride = platform::pathToUtf8(p.lexically_normal());
    if (auto why = dirOverride.empty() ? std::nullopt : downloadFolderRefusal(dirOverride)) fatalErr(*why);
  }

  // Page address and launch target.
  uiURL = strf("http://127.0.0.1:%d/", port);
  // No request of this program may reach its own listener (redirects, links
  // and trackers that lead there would be taken for the user's commands).
  platform::setOwnListenerPort(port);
  std::optional<launchTarget> target = extractLaunchTarget(opt.rest);

  // State folder and start-up log.
  initStartupLog(resolveStateDir());
  // The log is for diagnosing starts, not a store of secrets: links go in
  // without their passwords, queries and passkeys.
  std::vector<std::string> shownArgs;
  for (const auto& a : args) shownArgs.push_back(argumentForLog(a));
  slogf("start: %s pid=%d args=%s launchTarget=%s", kVersion, platform::processId(), quoteList(shownArgs).c_str(),
        target ? "true" : "false");

  // One instance per port: a second start hands its target over and ends.
  if (!runSingleInstanceCheck(port, target)) return 0;
  slogf("single-instance: no running instance on port %d, this process is primary", port);

  // The Manager, over a state folder no other instance uses.
  const std::string stateDir = resolveStateDir();
  lockStateDir(stateDir);
  auto mgr = openManager(stateDir);
  Manager& m = *mgr;
  slogf("manager ready: stateDir=%s downloadDir=%s", stateDir.c_str(), m.GetSettings().DownloadDir.c_str());
  autostartSilent.store(m.GetSettings().SilentStart);

  // -dir.
  if (dirUnresolved) slogf("-dir %s ignored: the working directory is unknown", opt.dir.c_str());
  if (!dirOverride.empty()) m.UpdateSettings([&](Settings& s) { s.DownloadDir = dirOverride; });

  // The launch target.
  if (target) applyLaunchTarget(m, *target);

  // The desktop's services and its part in the engine's events, in place
  // before anything runs or any request is served.
  std::unique_ptr<EngineEvents> desktop = desktopEvents(m);
  m.observe(*desktop);
  installDesktop(desktopPort(), m);

  // Routes and listener.
  ApiServer server(port, buildRoutes(m), &m.pairing());
  const std::string addr = strf("127.0.0.1:%d", port);
  std::string err;
  if (!server.listen(err)) {
    slogf("listen FAILED on %s: %s", addr.c_str(), err.c_str());
    m.stop();
    if (runningVersion(port)) {
      surfaceRunningInstance([port] { return postShowRequest(port); });
      std::fflush(stdout);
      return 0;
    }
    fatalErr(strf("无法监听 %s：%s", addr.c_str(), err.c_str()));
  }
  slogf("listener up: %s", addr.c_str());
  m.start();
  server.serveInBackground();

  std::printf("%s 已启动: %s  (状态目录: %s, 下载目录: %s)\n", kVersion, uiURL.c_str(), stateDir.c_str(),
              m.GetSettings().DownloadDir.c_str());
  std::fflush(stdout);

  // The platform end: the Windows shell, or the Linux browser and signal wait.
  const int status = runDesktop(m);

  // Every way out ends here: no request is taken any more, every task stops
  // where it is, and the state is saved.
  server.stop();
  m.stop();
  std::fflush(stdout);
  return status;
}

}  // namespace bdx
