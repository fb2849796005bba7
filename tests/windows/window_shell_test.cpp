// The main window's behaviour with a view that has no browser in it: where it
// is placed, what a close does, the bounds file, show, quit and -tray.
#include <gtest/gtest.h>

#include <thread>

#include "api/process_values.h"
#include "app/state_dir.h"
#include "app/engine_setup.h"
#include "engine/manager.h"
#include "desktop/windows/shell_windows.h"
#include "support/win_support.h"

using namespace wt;
using namespace bdx;

namespace {

// A window without a browser: records what the shell asks of the page.
class plainView : public wvWindowHost {
 public:
  // Keeps the last URL the shell loaded, so a test can check that the window pointed the page at
  // uiURL.
  void navigate(const std::string& url) override { navigated = url; }
  void eval(const std::string& script) override { scripts.push_back(script); }
  std::string navigated;
  std::vector<std::string> scripts;
};

// Set by the factory installed in SetUp, so each test can inspect the view the shell built for its
// window.
plainView* lastView = nullptr;

struct ShellWindow : ::testing::Test {
  // SetUp and TearDown both delete this file, so each test starts with no saved bounds unless it
  // writes its own.
  fs::path bounds = P(wvBoundsPath());
  std::thread ui;
  std::unique_ptr<Manager> mgr;
  TempDir state;

  void SetUp() override {
    fs::remove(bounds);
    uiURL = "http://127.0.0.1:1/";
    // Makes the shell build a plainView in place of a browser view; it gives back nullptr when
    // create fails.
    wvCreateView = [](const wvOptions& o) -> std::unique_ptr<wvView> {
      auto v = std::make_unique<plainView>();
      if (!v->create(o)) return nullptr;
      lastView = v.get();
      return v;
    };
  }
  void TearDown() override {
    // Only a test that leaves the UI thread running needs quitWVApp here; joining before deleting
    // the file lets any bounds written while closing land first.
    if (ui.joinable()) {
      quitWVApp();
      ui.join();
    }
    fs::remove(bounds);
  }
  // The Manager lives in the temporary state directory, and appMgr is set only after CloseToTray
  // is chosen.
  void withManager(bool closeToTray) {
    mgr = openManager(S(state.path()));
    mgr->UpdateSettings([&](Settings& s) { s.CloseToTray = closeToTray; });
    appMgr = mgr.get();
  }
  HWND open() {
    // The window loop runs on its own thread; the wait ends only once both the handle and
    // wvOrigProc are set.
    ui = std::thread([] { runWVWindow(); });
    EXPECT_TRUE(waitUntil([] { return wvHWND.load() != nullptr && wvOrigProc != nullptr; }));
    return wvHWND.load();
  }
  RECT rect(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
  }
};

}  // namespace

TEST_F(ShellWindow, FirstStartUsesTheDefaultSizeAndACloseEndsTheLoop) {
  HWND h = open();
  ASSERT_TRUE(h);
  // Passing std::nullopt asks placeWindow for the default placement within the current work area.
  const wvPlacement want = placeWindow(std::nullopt, wvWorkArea());
  RECT r = rect(h);
  EXPECT_EQ(r.right - r.left, want.width);
  EXPECT_EQ(r.bottom - r.top, want.height);
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(lastView->navigated, "http://127.0.0.1:1/");
  // The program's icons (this test carries the program's resources) are on the window.
  EXPECT_NE(SendMessageW(h, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(h, WM_GETICON, ICON_SMALL, 0), 0);

  // No Manager: a close really closes, and the bounds are written first.
  PostMessageW(h, WM_CLOSE, 0, 0);
  ui.join();
  EXPECT_FALSE(IsWindow(h));
  // The saved X, Y, W and H must equal the rectangle read before the close.
  auto saved = parseBoundsFile(readFile(bounds));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->X, r.left);
  EXPECT_EQ(saved->Y, r.top);
  EXPECT_EQ(saved->W, r.right - r.left);
  EXPECT_EQ(saved->H, r.bottom - r.top);
}

TEST_F(ShellWindow, CloseHidesToTrayAndShowBringsItBack) {
  withManager(true);
  HWND h = open();
  ASSERT_TRUE(h);
  PostMessageW(h, WM_CLOSE, 0, 0);
  // With CloseToTray on, a close only hides the window: it still exists, and the bounds file has
  // already been written.
  ASSERT_TRUE(waitUntil([&] { return !IsWindowVisible(h); }));
  EXPECT_TRUE(IsWindow(h));
  EXPECT_TRUE(fs::exists(bounds));

  showWVWindow();
  ASSERT_TRUE(waitUntil([&] { return IsWindowVisible(h) != FALSE; }));

  // Hidden again, then quit from the tray: destroyed without being shown.
  PostMessageW(h, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitUntil([&] { return !IsWindowVisible(h); }));
  // quitWVApp on a hidden window destroys it and sets wvReallyQuit.
  quitWVApp();
  ui.join();
  EXPECT_FALSE(IsWindow(h));
  EXPECT_TRUE(wvReallyQuit.load());
}

TEST_F(ShellWindow, CloseToTrayOffClosesAndMinimisedKeepsTheOldBounds) {
  withManager(false);
  writeFile(bounds, R"({"x":40,"y":30,"w":1000,"h":700})");
  HWND h = open();
  ASSERT_TRUE(h);
  RECT r = rect(h);
  // The saved x of 40 is used unless the work area starts further right, in which case the window
  // starts at its left edge.
  EXPECT_EQ(r.left, std::max<LONG>(40, wvWorkArea().Left));
  EXPECT_EQ(r.right - r.left, 1000);
  ShowWindow(h, SW_MINIMIZE);
  ASSERT_TRUE(waitUntil([&] { return IsIconic(h) != FALSE; }));
  // The file is replaced while the window is minimised; since it is unchanged after the close, a
  // minimised close writes no bounds.
  writeFile(bounds, R"({"x":1,"y":2,"w":3000,"h":2000})");
  PostMessageW(h, WM_CLOSE, 0, 0);
  ui.join();
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(readFile(bounds), R"({"x":1,"y":2,"w":3000,"h":2000})");
}

TEST_F(ShellWindow, SavedBoundsOffTheScreenAreBroughtBack) {
  // x = -5000 puts the window off every screen; the expected spot comes from placeWindow with the
  // same parsed bounds.
  writeFile(bounds, R"({"x":-5000,"y":20,"w":1100,"h":700})");
  HWND h = open();
  ASSERT_TRUE(h);
  RECT r = rect(h);
  const wvRect work = wvWorkArea();
  const wvPlacement want = placeWindow(parseBoundsFile(readFile(bounds)), work);
  EXPECT_EQ(r.left, want.left);
  EXPECT_EQ(r.top, want.top);
  EXPECT_EQ(r.right - r.left, want.width);
}

TEST_F(ShellWindow, TrayStartHidesTheWindowAtOnce) {
  // startMinimized is global, so it is set back to false at the end.
  startMinimized = true;
  HWND h = open();
  ASSERT_TRUE(h);
  // Waiting for the navigation ensures the window is set up before its hidden state is checked.
  ASSERT_TRUE(waitUntil([&] { return !lastView->navigated.empty(); }));
  EXPECT_FALSE(IsWindowVisible(h));
  showWVWindow();
  EXPECT_TRUE(waitUntil([&] { return IsWindowVisible(h) != FALSE; }));
  startMinimized = false;
}

TEST_F(ShellWindow, ClipboardPromptRunsInThePageAfterShowing) {
  HWND h = open();
  ASSERT_TRUE(h);
  // The window is hidden first, so the test can see the prompt show it again.
  ShowWindow(h, SW_HIDE);
  // The watcher's own wiring, with the settings and the clipboard given here.
  clipboardDeps deps = clipboardWatcherDeps();
  deps.settings = [] { return std::optional<clipboardDeps::settingsView>({true, "ask"}); };
  std::optional<std::string> clip = "seed";
  deps.readClipboard = [&] { return clip; };
  clipboardWatch w;
  // The first pass sees "seed"; the second sees a different text holding a URL, which should show
  // the window and run the prompt script with that URL.
  clipboardPass(w, deps);
  clip = "https://example.com/file.zip";
  clipboardPass(w, deps);
  ASSERT_TRUE(waitUntil([&] { return !lastView->scripts.empty(); }));
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(lastView->scripts[0], R"(window.__clipPrompt && window.__clipPrompt("https://example.com/file.zip"))");
}
