// The embedded browser comes from the system's WebView2 runtime through its
// loader library, looked for beside the program and in the system folder at
// run time. Without it, or when any step of setting the browser up fails,
// there is no view and the shell opens the page in the user's browser.
//
// The runtime is reached through its published COM interfaces by method slot:
// only the handful of methods the shell needs, each named where it is called.
#include <windows.h>

#include <chrono>
#include <functional>

#include "desktop/windows/webview_host.h"
#include "platform/windows/wintext.h"

namespace bdx {

namespace {

// Calls the method in `slot` of a COM object's method table, the object first.
template <class R = HRESULT, class... A>
R comCall(void* obj, int slot, A... args) {
  using fn = R(STDMETHODCALLTYPE*)(void*, A...);
  return reinterpret_cast<fn>((*reinterpret_cast<void***>(obj))[slot])(obj, args...);
}

constexpr int kRelease = 2;
constexpr int kAddRef = 1;
// ICoreWebView2Environment
constexpr int kEnvCreateController = 3;
// ICoreWebView2Controller
constexpr int kCtlPutIsVisible = 4;
constexpr int kCtlPutBounds = 6;
constexpr int kCtlMoveFocus = 12;
constexpr int kCtlGetWebView = 25;
// ICoreWebView2
constexpr int kWvGetSettings = 3;
constexpr int kWvNavigate = 5;
constexpr int kWvExecuteScript = 29;
// ICoreWebView2Settings
constexpr int kSetDevTools = 12;
constexpr int kSetContextMenus = 14;

// A completion handler object: IUnknown plus Invoke(result code, object).
struct completion {
  void* const* vtbl;
  LONG refs = 1;
  std::function<void(HRESULT, void*)> done;

  static HRESULT STDMETHODCALLTYPE queryInterface(completion* self, REFIID, void** out) {
    *out = self;
    InterlockedIncrement(&self->refs);
    return S_OK;
  }
  static ULONG STDMETHODCALLTYPE addRef(completion* self) { return InterlockedIncrement(&self->refs); }
  static ULONG STDMETHODCALLTYPE release(completion* self) {
    LONG n = InterlockedDecrement(&self->refs);
    if (n == 0) delete self;
    return n;
  }
  static HRESULT STDMETHODCALLTYPE invoke(completion* self, HRESULT code, void* obj) {
    if (self->done) self->done(code, obj);
    return S_OK;
  }
  static void* const* table() {
    static void* const t[] = {reinterpret_cast<void*>(&queryInterface), reinterpret_cast<void*>(&addRef),
                              reinterpret_cast<void*>(&release), reinterpret_cast<void*>(&invoke)};
    return t;
  }
  static completion* make(std::function<void(HRESULT, void*)> f) { return new completion{table(), 1, std::move(f)}; }
};

using createEnvFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserFolder, PCWSTR dataFolder, void* options,
                                                void* handler);

class webView2View : public wvWindowHost {
 public:
  ~webView2View() override {
    if (webview_) comCall<ULONG>(webview_, kRelease);
    if (controller_) comCall<ULONG>(controller_, kRelease);
  }

  bool attach(createEnvFn createEnv, const wvOptions& opt) {
    HWND h = nativeWindow();
    bool finished = false;
    completion* onController = completion::make([&](HRESULT code, void* ctl) {
      finished = true;
      if (FAILED(code) || !ctl) return;
      comCall<ULONG>(ctl, kAddRef);
      controller_ = ctl;
    });
    completion* onEnv = completion::make([&](HRESULT code, void* env) {
      if (FAILED(code) || !env || FAILED(comCall(env, kEnvCreateController, h, static_cast<void*>(onController))))
        finished = true;
    });
    HRESULT hr = createEnv(nullptr, opt.dataFolder.c_str(), nullptr, onEnv);
    if (FAILED(hr)) finished = true;
    // The runtime answers through this thread's message queue.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MSG msg;
    while (!finished && std::chrono::steady_clock::now() < limit) {
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      } else {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      }
    }
    // A late answer must not reach this frame any more.
    onEnv->done = nullptr;
    onController->done = nullptr;
    onEnv->release(onEnv);
    onController->release(onController);
    if (!controller_ || FAILED(comCall(controller_, kCtlGetWebView, &webview_)) || !webview_) return false;
    void* settings = nullptr;
    if (SUCCEEDED(comCall(webview_, kWvGetSettings, &settings)) && settings) {
      comCall(settings, kSetDevTools, static_cast<BOOL>(opt.devTools));
      comCall(settings, kSetContextMenus, static_cast<BOOL>(opt.contextMenus));
      comCall<ULONG>(settings, kRelease);
    }
    fitToWindow();
    comCall(controller_, kCtlPutIsVisible, TRUE);
    if (opt.focus) comCall(controller_, kCtlMoveFocus, 0);
    return true;
  }

  void navigate(const std::string& url) override {
    if (auto w = win::widenNoNul(url)) comCall(webview_, kWvNavigate, w->c_str());
  }

  void eval(const std::string& script) override {
    auto w = win::widenNoNul(script);
    if (!w) return;
    completion* ignore = completion::make(nullptr);
    comCall(webview_, kWvExecuteScript, w->c_str(), static_cast<void*>(ignore));
    ignore->release(ignore);
  }

 protected:
  bool onMessage(UINT msg, WPARAM, LPARAM, LRESULT&) override {
    if (msg == WM_SIZE) fitToWindow();
    return false;
  }

 private:
  void fitToWindow() {
    if (!controller_) return;
    RECT r;
    GetClientRect(nativeWindow(), &r);
    comCall(controller_, kCtlPutBounds, r);
  }
  void* controller_ = nullptr;
  void* webview_ = nullptr;
};

}  // namespace

std::unique_ptr<wvView> createWVView(const wvOptions& opt) {
  HMODULE loader =
      LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader) return nullptr;
  auto createEnv =
      reinterpret_cast<createEnvFn>(reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!createEnv) return nullptr;
  auto view = std::make_unique<webView2View>();
  if (!view->create(opt) || !view->attach(createEnv, opt)) return nullptr;
  return view;
}

}  // namespace bdx
