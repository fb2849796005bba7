// The modern folder dialog: the COM file-open dialog in pick-folders mode.
#include <windows.h>
#include <ole2.h>
#include <shobjidl.h>

#include "base/strutil.h"
#include "desktop/windows/shell_windows.h"
#include "platform/windows/wintext.h"

namespace bdx {

namespace {

// Releases a COM object on every way out.
template <class T>
struct comRef {
  T* p = nullptr;
  // Releases exactly once, when the holder leaves scope.
  ~comRef() {
    if (p) p->Release();
  }
};

folderPick failure(std::string text) {
  folderPick r;
  r.error = std::move(text);
  return r;
}

}  // namespace

folderPick pickFolderModernH(HWND owner, const std::string& title, const std::string& initial) {
  HRESULT hr = OleInitialize(nullptr);
  // S_FALSE means OLE was already initialised on this thread; both results need the matching
  // uninitialise that the guard below performs.
  if (hr != S_OK && hr != S_FALSE) return failure(strf("OleInitialize: %s", win::lastErrorText(hr).c_str()));
  struct oleGuard {
    ~oleGuard() { OleUninitialize(); }
  } ole;

  // Declared after the OLE guard, so the dialog is released before OLE is uninitialised.
  comRef<IFileOpenDialog> dlg;
  hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                        reinterpret_cast<void**>(&dlg.p));
  if (FAILED(hr) || !dlg.p) return failure(strf("CoCreateInstance(IFileOpenDialog): %#lx", static_cast<unsigned long>(hr)));

  FILEOPENDIALOGOPTIONS opts = 0;
  // The current options are read first so that the flags are added to them rather than replacing
  // them.
  dlg.p->GetOptions(&opts);
  dlg.p->SetOptions(opts | FOS_NOCHANGEDIR | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  if (!title.empty()) {
    if (auto t = win::widenNoNul(title)) dlg.p->SetTitle(t->c_str());
  }
  if (!initial.empty()) {
    if (auto w = win::widenNoNul(initial)) {
      comRef<IShellItem> folder;
      // A folder that does not exist leaves the dialog where the system chooses.
      if (SUCCEEDED(SHCreateItemFromParsingName(w->c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(&folder.p))) &&
          folder.p)
        dlg.p->SetFolder(folder.p);
    }
  }
  hr = dlg.p->Show(owner);
  // A cancel returns an empty result with no error, so the caller does not fall back to the older
  // dialog.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return folderPick{};
  if (FAILED(hr)) return failure(strf("IFileOpenDialog.Show: %#lx", static_cast<unsigned long>(hr)));

  comRef<IShellItem> item;
  if (FAILED(dlg.p->GetResult(&item.p)) || !item.p) return failure("IFileOpenDialog: no result item");
  PWSTR name = nullptr;
  if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name)
    return failure("IShellItem.GetDisplayName failed");
  // The copy stops at 65536 characters even if no terminator comes earlier.
  std::wstring path(name, wcsnlen(name, 65536));
  // The string from GetDisplayName is COM-allocated and freed here once it has been copied.
  CoTaskMemFree(name);
  folderPick r;
  r.path = win::narrow(path);
  r.ok = true;
  return r;
}

}  // namespace bdx
