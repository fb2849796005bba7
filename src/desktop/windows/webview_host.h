// The embedded-browser host of the main window, behind an interface of our
// own with exactly the operations the shell uses. Creation yields no view when
// the system has no embedded browser; the shell then falls back to the
// user's browser.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace bdx {

struct wvOptions {
  std::wstring dataFolder;       // the browser's user data folder
  std::wstring title = L"Brindlex";
  int width = 0;
  int height = 0;
  bool centre = false;           // centre on the screen (only without saved bounds)
  int iconResource = 1;
  bool devTools = false;
  bool contextMenus = false;
  bool focus = true;
};

class wvView {
 public:
  virtual ~wvView() = default;
  virtual HWND nativeWindow() = 0;
  // A minimum size that leaves the window resizable and maximisable.
  virtual void setMinSize(int width, int height) = 0;
  virtual void navigate(const std::string& url) = 0;
  // The message loop; returns when the window has been destroyed.
  virtual void run() = 0;
  // Queues f onto the UI thread; safe from any thread.
  virtual void dispatch(std::function<void()> f) = 0;
  // Evaluates a script in the page; UI thread only.
  virtual void eval(const std::string& script) = 0;
};

// Creates and shows the window with its embedded browser; nothing when the
// embedded browser is unavailable.
std::unique_ptr<wvView> createWVView(const wvOptions& opt);

// The top-level window part of a view: an ordinary overlapped, resizable
// window with a minimum size, a queue of functions for the UI thread, and a
// message loop that ends when the window is destroyed. A close request
// destroys the window. The browser part is added on top of it.
class wvWindowHost : public wvView {
 public:
  ~wvWindowHost() override;
  // Creates and shows the window; false on failure.
  bool create(const wvOptions& opt);
  HWND nativeWindow() override { return hwnd_; }
  void setMinSize(int width, int height) override;
  void run() override;
  void dispatch(std::function<void()> f) override;

 protected:
  // Called for every message before the default handling; true when handled.
  virtual bool onMessage(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
  int minW_ = 0, minH_ = 0;
};

}  // namespace bdx
