// The rules of the notification-area icon that need no icon: its menu, what a
// click does, and which finished downloads raise a balloon.
#pragma once

#include <string>
#include <vector>

namespace bdx {

inline constexpr const char* kTrayTip = "Brindlex";
inline constexpr const char* kBalloonDoneTitle = "Brindlex · 下载完成";
inline constexpr const char* kBalloonClipTitle = "Brindlex · 剪贴板";

enum class trayAction { None, Show, StartAll, PauseAll, ToggleAutostart, Quit };

struct trayMenuItem {
  unsigned id = 0;          // 0 for the separator
  const char* text = "";
  bool checkedWhenAutostart = false;
  trayAction action = trayAction::None;
};
// Top to bottom.
const std::vector<trayMenuItem>& trayMenuTable();
// What choosing an identifier does; None for 0 (dismissed) and unknown ones.
trayAction trayActionFor(unsigned id);

// What a mouse message from the icon does: a left click or double click shows
// the window, a right click opens the menu, anything else nothing.
enum class trayClick { None, Show, Menu };
trayClick trayClickFor(unsigned mouseMessage);

}  // namespace bdx
