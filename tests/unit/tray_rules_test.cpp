// The tray icon's menu and clicks, and which finished downloads raise a balloon.
#include <gtest/gtest.h>

#include "desktop/tray_rules.h"
#include "base/utf16.h"

using namespace bdx;

TEST(TrayMenu, ItemsInOrderWithTheirActions) {
  const auto& t = trayMenuTable();
  ASSERT_EQ(t.size(), 6u);
  const unsigned ids[] = {1001, 1002, 1003, 0, 1004, 1005};
  const char* texts[] = {"显示主窗口", "开始全部", "暂停全部", "", "开机自启动", "退出 Brindlex"};
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].id, ids[i]);
    EXPECT_STREQ(t[i].text, texts[i]);
    EXPECT_EQ(t[i].checkedWhenAutostart, ids[i] == 1004);
  }
  EXPECT_EQ(trayActionFor(1001), trayAction::Show);
  EXPECT_EQ(trayActionFor(1002), trayAction::StartAll);
  EXPECT_EQ(trayActionFor(1003), trayAction::PauseAll);
  EXPECT_EQ(trayActionFor(1004), trayAction::ToggleAutostart);
  EXPECT_EQ(trayActionFor(1005), trayAction::Quit);
  EXPECT_EQ(trayActionFor(0), trayAction::None);  // dismissed
  EXPECT_EQ(trayActionFor(1006), trayAction::None);
}

TEST(TrayMenu, ClicksOnTheIcon) {
  EXPECT_EQ(trayClickFor(0x202), trayClick::Show);  // left button up
  EXPECT_EQ(trayClickFor(0x203), trayClick::Show);  // double click
  EXPECT_EQ(trayClickFor(0x205), trayClick::Menu);  // right button up
  EXPECT_EQ(trayClickFor(0x208), trayClick::None);  // middle button up
  EXPECT_EQ(trayClickFor(0x201), trayClick::None);  // left button down
}

TEST(TrayTexts, CutToTheirFieldsWithoutSplittingAPair) {
  std::u16string longName(300, u'a');
  EXPECT_EQ(cutToField(longName, 256).size(), 255u);
  EXPECT_EQ(cutToField(u"Brindlex", 128), u"Brindlex");
  // 63 units fit a 64-unit field; a surrogate pair across the cut is dropped whole.
  std::u16string s(62, u'x');
  s += u"\U0001F600";
  EXPECT_EQ(cutToField(s, 64), std::u16string(62, u'x'));
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(kBalloonDoneTitle)), kBalloonDoneTitle);
}
