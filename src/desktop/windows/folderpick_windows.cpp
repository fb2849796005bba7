// The folder dialog: the modern one first, the older folder-browse dialog
// when the modern one fails (a cancel is an answer, not a failure).
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>

#include "platform/startup_log.h"
#include "base/strutil.h"
#include "desktop/windows/shell_windows.h"
#include "platform/windows/wintext.h"

namespace bdx {

namespace {

// The initial folder travels in the dialog's caller data, so two older
// dialogs open at once each select their own.
int CALLBACK browseCallback(HWND h, UINT msg, LPARAM param, LPARAM data) {
  switch (msg) {
    case BFFM_INITIALIZED: {
      auto* initial = reinterpret_cast<const std::wstring*>(data);
      if (initial && !initial->empty())
        SendMessageW(h, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(initial->c_str()));
      break;
    }
    case BFFM_SELCHANGED: {
      // Only folders of the file system can be confirmed.
      wchar_t buf[MAX_PATH] = {};
      BOOL fsPath = SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(param), buf);
      SendMessageW(h, BFFM_ENABLEOK, 0, fsPath ? TRUE : FALSE);
      break;
    }
  }
  return 0;
}

}  // namespace

folderPick browseForFolderLegacyH(HWND owner, const std::string& title, const std::string& initial) {
  folderPick r;
  HRESULT hr = OleInitialize(nullptr);
  if (hr != S_OK && hr != S_FALSE) {
    r.error = strf("OleInitialize: %s", win::lastErrorText(hr).c_str());
    return r;
  }
  struct oleGuard {
    ~oleGuard() { OleUninitialize(); }
  } ole;

  // A folder holding a NUL cannot be handed over; it is treated as none.
  std::wstring pickInitialPath = win::widenNoNul(initial).value_or(L"");
  std::wstring wtitle = win::widenNoNul(title).value_or(L"");
  wchar_t display[MAX_PATH] = {};
  BROWSEINFOW bi{};
  bi.hwndOwner = owner;
  bi.pidlRoot = nullptr;
  bi.pszDisplayName = display;
  bi.lpszTitle = wtitle.c_str();
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  bi.lpfn = browseCallback;
  bi.lParam = reinterpret_cast<LPARAM>(&pickInitialPath);
  PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&bi);
  if (!list) return r;  // cancelled
  wchar_t path[MAX_PATH] = {};
  BOOL ok = SHGetPathFromIDListW(list, path);
  CoTaskMemFree(list);
  if (!ok) {
    r.error = "SHGetPathFromIDList failed";
    return r;
  }
  r.path = win::narrow(path);
  r.ok = true;
  return r;
}

folderPick browseForFolderH(HWND owner, const std::string& title, const std::string& initial) {
  folderPick r = pickFolderModernH(owner, title, initial);
  if (!r.error) return r;
  slogf("folder pick: modern dialog failed (%s), using legacy", r.error->c_str());
  return browseForFolderLegacyH(owner, title, initial);
}

}  // namespace bdx
