// Browser extension set-up: put the extension folder's path on the clipboard,
// start the browser on its extensions page and open the folder in Explorer.
#include <windows.h>

#include <cstring>
#include <filesystem>

#include "desktop/browser_rules.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/registry_windows.h"
#include "platform/windows/wintext.h"

namespace bdx {

std::string extensionDirFor(const std::string& key);

namespace {

std::string envUtf8(const std::string& name) {
  std::wstring w = win::widen(name);
  // Asked with no buffer, the call returns the size needed including the terminating NUL; 0 covers
  // an unset variable.
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  // The second call returns the length without the NUL, so this drops the trailing terminator.
  v.resize(n);
  return win::narrow(v);
}

bool entryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::pathFromUtf8(path), ec);
}

}  // namespace

bool blSetClipboardText(const std::string& text) {
  // Text containing a NUL cannot travel as clipboard text, so it is refused before the clipboard
  // is opened.
  auto w = win::widenNoNul(text);
  if (!w) return false;
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  // The terminating NUL is copied too: a 4-character path takes 10 bytes.
  const size_t bytes = (w->size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) {
    CloseClipboard();
    return false;
  }
  void* p = GlobalLock(mem);
  if (!p) {
    GlobalFree(mem);
    CloseClipboard();
    return false;
  }
  std::memcpy(p, w->c_str(), bytes);
  GlobalUnlock(mem);
  bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  // Once accepted, the block belongs to the clipboard.
  if (!ok) GlobalFree(mem);
  CloseClipboard();
  return ok;
}

std::string findBrowserExe(const std::string& key) {
  const browserInfo* b = browserByKey(key);
  if (!b) return "";
  browserSearch s;
  // "HKCU" selects the current user's hive and any other name the machine hive, with
  // "HKLM-WOW6432" reading the WOW6432Node subtree; the empty value name reads the key's default
  // value.
  s.appPath = [](const std::string& hive, const std::string& exeFile) -> std::optional<std::string> {
    const std::string sub = (hive == "HKLM-WOW6432" ? "Software\\WOW6432Node\\" : "Software\\") +
                            std::string("Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exeFile;
    return win::regReadString(hive == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, sub, "");
  };
  // The search order itself is in findBrowserExeWith; this only supplies the registry, environment
  // and file-system lookups.
  s.env = envUtf8;
  s.exists = entryExists;
  s.join = [](const std::string& dir, const std::string& sub) {
    return platform::pathToUtf8(platform::pathFromUtf8(dir) / platform::pathFromUtf8(sub));
  };
  return findBrowserExeWith(*b, s);
}

browserExtResult openBrowserExtensions(const std::string& browserKey) {
  browserExtResult r;
  r.browser = browserKey;
  r.name = browserDisplayName(browserKey);
  r.folder = extensionDirFor(browserKey);
  const browserInfo* b = browserByKey(browserKey);
  std::error_code ec;
  // Checked before anything else: with no known browser or no folder, nothing is copied, started
  // or opened.
  if (!b || r.folder.empty() || !std::filesystem::is_directory(platform::pathFromUtf8(r.folder), ec)) {
    r.message = browserExtMessage(browserOutcome::FolderMissing, r.name);
    return r;
  }
  // Copied before any launch attempt; a failed copy does not stop the launch and only changes the
  // final message.
  r.copied = blSetClipboardText(r.folder);
  const std::string exe = findBrowserExe(browserKey);
  if (exe.empty()) {
    // The folder is opened on every path past the folder check, whether or not the browser
    // started.
    openFolder(r.folder);
    r.message = browserExtMessage(browserOutcome::NotFound, r.name);
    return r;
  }
  if (!win::startProcess({exe, b->extPage}, win::startOptions{}).ok) {
    openFolder(r.folder);
    r.message = browserExtMessage(browserOutcome::StartFailed, r.name);
    return r;
  }
  r.launched = true;
  openFolder(r.folder);
  // A started browser reports whether the folder path also reached the clipboard.
  r.message = browserExtMessage(r.copied ? browserOutcome::StartedCopied : browserOutcome::StartedNotCopied, r.name);
  return r;
}

}  // namespace bdx
