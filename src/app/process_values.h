// The few process-wide values that start-up sets and other layers read.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace bdx {

class Manager;

inline constexpr const char* kVersion = "Brindlex v2.0.8";

// Written once by start-up before any reader exists.
extern std::string uiURL;
extern bool startMinimized;
extern Manager* appMgr;
// Rewritten by the settings endpoint while other threads read it.
extern std::atomic<bool> autostartSilent;

// Filled by the Windows shell at the start of its run; on Linux start-up
// fills pickFolderHook with the desktop's folder chooser.
struct PickFolderResult {
  std::string path;
  bool ok = false;
  // No chooser could be shown at all (Linux without a portal, zenity or
  // kdialog): the page offers a text field for the path instead.
  bool unavailable = false;
};
extern std::function<void()> showRequestHook;
extern std::function<void()> quitRequestHook;
extern std::function<PickFolderResult(const std::string& initial)> pickFolderHook;
extern std::function<void(const std::string& text)> clipSeedHook;

}  // namespace bdx
