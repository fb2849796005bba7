/*
 * Registers the main window class once, creates the window with a pointer back to its host object,
 * and runs the message loop until the window is destroyed. Functions from other threads reach the
 * UI thread as heap-allocated jobs carried by a registered message. proc sends each other message
 * to the derived onMessage first, then applies the minimum size, turns a close into a destroy and
 * ends the loop on destroy.
 */
#include <windows.h>

#include <mutex>

#include "desktop/windows/webview_host.h"

namespace bdx {

namespace {

constexpr const wchar_t* kHostClass = L"BrindlexMainWindow";
// Carries a queued function to the UI thread; lParam owns it.
const UINT kDispatchMsg = RegisterWindowMessageW(L"BrindlexDispatch");

}  // namespace

wvWindowHost::~wvWindowHost() {
  // hwnd_ is not cleared when the window is destroyed, so IsWindow keeps a window that a close
  // already destroyed from being destroyed twice.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

bool wvWindowHost::create(const wvOptions& opt) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  static std::once_flag reg;
  // Each host calls create, but the class is registered only once, with the instance from the
  // first call.
  std::call_once(reg, [inst] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &wvWindowHost::proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.lpszClassName = kHostClass;
    RegisterClassExW(&wc);
  });
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (opt.centre) {
    // For example, a 1920-pixel-wide screen and a width of 1000 give x = (1920 - 1000) / 2 = 460.
    x = (GetSystemMetrics(SM_CXSCREEN) - opt.width) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - opt.height) / 2;
  }
  // `this` travels as the creation parameter; proc stores it at WM_NCCREATE so later messages can
  // find their host.
  hwnd_ = CreateWindowExW(0, kHostClass, opt.title.c_str(), WS_OVERLAPPEDWINDOW, x, y, opt.width, opt.height, nullptr,
                          nullptr, inst, this);
  if (!hwnd_) return false;
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  if (opt.focus) SetFocus(hwnd_);
  return true;
}

void wvWindowHost::setMinSize(int width, int height) {
  minW_ = width;
  minH_ = height;
}

void wvWindowHost::run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void wvWindowHost::dispatch(std::function<void()> f) {
  auto* job = new std::function<void()>(std::move(f));
  // Ownership of the job goes with the message; it is deleted here when there is no window or the
  // post fails.
  if (!hwnd_ || !PostMessageW(hwnd_, kDispatchMsg, 0, reinterpret_cast<LPARAM>(job))) delete job;
}

LRESULT CALLBACK wvWindowHost::proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  // Null for messages that come before WM_NCCREATE.
  auto* self = reinterpret_cast<wvWindowHost*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (msg == kDispatchMsg) {
    // Handled before the `self` check, and the job is freed once it has run.
    std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lp));
    if (job && *job) (*job)();
    return 0;
  }
  if (self) {
    LRESULT r = 0;
    if (self->onMessage(msg, wp, lp, r)) return r;
  }
  switch (msg) {
    case WM_GETMINMAXINFO:
      // The default tracking limits stay in force until setMinSize was given a positive value.
      if (self && (self->minW_ > 0 || self->minH_ > 0)) {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
        mmi->ptMinTrackSize.x = self->minW_;
        mmi->ptMinTrackSize.y = self->minH_;
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      if (self) self->hwnd_ = h;  // stays readable until the loop ends
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace bdx
