/*
 * Copies the shared desktop functions into the port's entries. The Linux installDesktop calls this
 * first, then sets its own entries, quit and pickFolder.
 */
#include "desktop/desktop.h"

namespace bdx {

void installCommonDesktop(DesktopPort& port) {
  port.openFolder = openFolder;
  port.openLocalFile = openLocalFile;
  port.shellOpen = shellOpen;
  port.scanWithDefender = scanWithDefender;
  port.defaultAssocParts = defaultAssocParts;
  port.applyDefaultTool = applyDefaultTool;
  port.autoStartEnabled = autoStartEnabled;
  port.applyAutoStart = applyAutoStart;
  port.browserDisplayName = browserDisplayName;
  port.openBrowserExtensions = openBrowserExtensions;
}

}  // namespace bdx
