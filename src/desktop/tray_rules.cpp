#include "desktop/tray_rules.h"

#include <unordered_set>

namespace bdx {

const std::vector<trayMenuItem>& trayMenuTable() {
  static const std::vector<trayMenuItem> table{
      {1001, "显示主窗口", false, trayAction::Show},
      {1002, "开始全部", false, trayAction::StartAll},
      {1003, "暂停全部", false, trayAction::PauseAll},
      {0, "", false, trayAction::None},
      {1004, "开机自启动", true, trayAction::ToggleAutostart},
      {1005, "退出 Brindlex", false, trayAction::Quit},
  };
  return table;
}

trayAction trayActionFor(unsigned id) {
  if (id == 0) return trayAction::None;
  for (const auto& item : trayMenuTable())
    if (item.id == id) return item.action;
  return trayAction::None;
}

trayClick trayClickFor(unsigned mouseMessage) {
  switch (mouseMessage) {
    case 0x202:  // WM_LBUTTONUP
    case 0x203:  // WM_LBUTTONDBLCLK
      return trayClick::Show;
    case 0x205:  // WM_RBUTTONUP
      return trayClick::Menu;
    default:
      return trayClick::None;
  }
}

std::vector<std::string> completionTracker::pass(const std::vector<seenTask>& snapshot, bool notifyDone,
                                                 bool pageActive) {
  std::vector<std::string> announce;
  std::unordered_set<std::string> present;
  for (const auto& t : snapshot) {
    present.insert(t.id);
    auto it = last_.find(t.id);
    // A task seen for the first time is not announced, even when already done:
    // it finished before the watcher could see it change.
    if (it != last_.end() && it->second != "done" && t.status == "done" && notifyDone && !pageActive)
      announce.push_back(t.filename);
    last_[t.id] = t.status;
  }
  for (auto it = last_.begin(); it != last_.end();) {
    if (!present.count(it->first)) it = last_.erase(it);
    else ++it;
  }
  return announce;
}

}  // namespace bdx
