// What the shell does when a download finishes: the tray's balloon, and the
// anti-malware scan when the settings ask for it.
#include "api/status.h"
#include "desktop/defender_rules.h"
#include "desktop/desktop.h"
#include "desktop/tray_rules.h"
#include "desktop/windows/shell_windows.h"
#include "engine/manager.h"
#include "platform/startup_log.h"

namespace bdx {

shellEvents::shellEvents(Manager& m) : m_(m), worker_([this](std::stop_token stop) { scanLoop(stop); }) {}

shellEvents::~shellEvents() {
  worker_.request_stop();
  worker_.join();
  for (const auto& path : scans_) slogf("defender: program ending, scan of %s not started", path.c_str());
}

void shellEvents::taskCompleted(const TaskPtr& t) {
  const Settings s = m_.GetSettings();
  const taskData d = t->snapshot();
  // No balloon while the page is in use: the user sees it there.
  if (s.NotifyDone && !webUIRecentlyActive()) trayBalloon(kBalloonDoneTitle, d.Filename);
  const std::string path = scanPathAfterCompletion(s.ScanDefender, d);
  if (path.empty()) return;
  // The engine's thread never waits for a scan.
  std::lock_guard lk(mu_);
  scans_.push_back(path);
  cv_.notify_one();
}

void shellEvents::scanLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (cv_.wait(lk, stop, [&] { return !scans_.empty(); })) {
    const std::string path = scans_.front();
    scans_.pop_front();
    lk.unlock();
    scanWithDefender(path);
    lk.lock();
  }
}

std::unique_ptr<EngineEvents> desktopEvents(Manager& m) { return std::make_unique<shellEvents>(m); }

}  // namespace bdx
