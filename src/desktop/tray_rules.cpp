/*
 * Keeps the tray menu as one table built on first use and shared by reference. trayActionFor finds
 * a chosen identifier's action by scanning that table top to bottom, and trayClickFor maps a mouse
 * message from the icon to show, menu or nothing.
 */
#include "desktop/tray_rules.h"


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
  // A dismissed menu reports 0, which is also the separator's id, so 0 is answered here before the
  // scan.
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

}  // namespace bdx
