/*
 * Defines the process-wide values and hooks declared in the header, starting empty, false or null.
 */
#include "app/process_values.h"

namespace bdx {

std::string uiURL;
bool startMinimized = false;
Manager* appMgr = nullptr;
std::atomic<bool> autostartSilent{false};

std::function<void()> showRequestHook;
std::function<void()> quitRequestHook;
std::function<PickFolderResult(const std::string& initial)> pickFolderHook;
std::function<void(const std::string& text)> clipSeedHook;

}  // namespace bdx
