/*
 * Defines the process-wide start-up values and the one desktop port every caller shares.
 */
#include "api/process_values.h"

#include "api/desktop_port.h"

namespace bdx {

std::string uiURL;
bool startMinimized = false;
std::atomic<bool> autostartSilent{false};

DesktopPort& desktopPort() {
  // A function-local static: built on the first call, with thread-safe initialisation.
  static DesktopPort port;
  return port;
}

}  // namespace bdx
