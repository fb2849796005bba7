// The main window's rules: the bounds file, placement on the work area, and
// what a close does.
#include <gtest/gtest.h>

#include "desktop/window_rules.h"

using namespace bdx;

TEST(BoundsFile, ValidOnlyWithSaneSize) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"x":10,"y":20,"w":1200,"h":800})", true},
      {R"({"x":-1900,"y":-5,"w":900,"h":580,"other":"ignored"})", true},
      {R"({"w":7680,"h":4320})", true},  // x and y missing read as 0
      {R"({"x":1,"y":1,"w":899,"h":800})", false},
      {R"({"x":1,"y":1,"w":7681,"h":800})", false},
      {R"({"x":1,"y":1,"w":1200,"h":579})", false},
      {R"({"x":1,"y":1,"w":1200,"h":4321})", false},
      {R"({"x":1,"y":1})", false},
      {R"({"x":"1","y":1,"w":1200,"h":800})", false},  // a wrong type fails the decoding
      {R"({"x":1.5,"y":1,"w":1200,"h":800})", false},
      {R"([1,2,3,4])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBoundsFile(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(*parseBoundsFile(R"({"x":-7,"y":3,"w":1000,"h":700})"), (wvBoundsFile{-7, 3, 1000, 700}));
}

TEST(BoundsFile, WrittenCompactlyAndReadBack) {
  wvBoundsFile b{-12, 40, 1497, 873};
  EXPECT_EQ(boundsFileText(b), R"({"x":-12,"y":40,"w":1497,"h":873})");
  EXPECT_EQ(*parseBoundsFile(boundsFileText(b)), b);
}

TEST(WindowPlacement, DefaultSizeFromTheWorkArea) {
  struct Case {
    wvRect work;
    int64_t w, h;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1497, 873},
      {{0, 0, 1100, 700}, 900, 588},  // 858 raised to the minimum width
      {{0, 0, 910, 590}, 709, 495},   // too small to raise
      {{0, 0, 3840, 2100}, 1800, 1100},
      {{100, 50, 1020, 700}, 900, 580},  // 717 raised; 546 raised
  };
  for (const auto& c : cases) {
    wvPlacement p = placeWindow(std::nullopt, c.work);
    EXPECT_TRUE(p.centre);
    EXPECT_EQ(p.width, c.w) << c.work.Right;
    EXPECT_EQ(p.height, c.h) << c.work.Right;
  }
}

TEST(WindowPlacement, SavedBoundsAreKeptOnTheWorkArea) {
  const wvRect work{0, 0, 1920, 1040};
  struct Case {
    wvBoundsFile saved;
    wvPlacement want;
  };
  const Case cases[] = {
      {{100, 80, 1200, 800}, {100, 80, 1200, 800, false}},
      // Off the right edge: pulled left until the right edges meet.
      {{1500, 80, 1200, 800}, {720, 80, 1200, 800, false}},
      // A second monitor on the left: moved onto the work area.
      {{-1800, 100, 1200, 800}, {0, 100, 1200, 800, false}},
      // Wider than the work area: all of its width from its left edge.
      {{300, 0, 2500, 800}, {0, 0, 1920, 800, false}},
      {{0, 500, 1200, 1400}, {0, 0, 1200, 1040, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(placeWindow(c.saved, work), c.want) << c.saved.X << "," << c.saved.Y;
}

TEST(WindowClose, HidesToTrayOnlyWhenAllowed) {
  EXPECT_TRUE(closeHidesToTray(false, true, true));
  EXPECT_FALSE(closeHidesToTray(true, true, true));   // after quit
  EXPECT_FALSE(closeHidesToTray(false, false, true)); // no Manager yet
  EXPECT_FALSE(closeHidesToTray(false, true, false)); // the user's setting
}

TEST(WindowClose, BoundsSavedOnlyForAVisibleOnScreenWindow) {
  EXPECT_EQ(*boundsToSave(false, wvRect{10, 20, 1210, 820}), (wvBoundsFile{10, 20, 1200, 800}));
  EXPECT_EQ(*boundsToSave(false, wvRect{-10000, 5, 0, 805}), (wvBoundsFile{-10000, 5, 10000, 800}));
  EXPECT_FALSE(boundsToSave(true, wvRect{10, 20, 1210, 820}));           // minimised
  EXPECT_FALSE(boundsToSave(false, std::nullopt));                       // rectangle unreadable
  EXPECT_FALSE(boundsToSave(false, wvRect{-32000, -32000, -31840, -31972}));  // parked off screen
}
