// The embedded browser is provided by the system's WebView2 runtime through
// its loader library, which is looked for beside the program and in the
// system folder at run time. Without it there is no view and the shell opens
// the page in the user's browser instead.
#include <windows.h>

#include "platform/windows/webview_host.h"

namespace bdx {

std::unique_ptr<wvView> createWVView(const wvOptions&) {
  HMODULE loader =
      LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader) return nullptr;
  auto create = GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions");
  // Driving the runtime's browser controller is not part of this build: a
  // loader without a usable controller counts as no embedded browser.
  (void)create;
  FreeLibrary(loader);
  return nullptr;
}

}  // namespace bdx
