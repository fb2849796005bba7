// The rules of the notification-area icon that need no icon: its menu, what a
// click does, and which finished downloads raise a balloon.
#pragma once

#include <string>
#include <unordered_map>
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

// The completion watcher's memory of the status it last saw per task.
class completionTracker {
 public:
  struct seenTask {
    std::string id;
    std::string status;
    std::string filename;
  };
  // One pass over a snapshot in task order: the file names to announce. A task
  // is announced when it turns "done" under the watcher's eyes, notices are
  // on and no page has polled lately. Tasks gone from the snapshot are forgotten.
  std::vector<std::string> pass(const std::vector<seenTask>& snapshot, bool notifyDone, bool pageActive);
  size_t remembered() const { return last_.size(); }

 private:
  std::unordered_map<std::string, std::string> last_;
};

}  // namespace bdx
