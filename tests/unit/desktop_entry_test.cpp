// The desktop entries of the Linux build: exact lines, and a program path that
// can never change what the Exec line runs.
#include <gtest/gtest.h>

#include "desktop/linux/desktop_entry.h"

using namespace bdx;

// The path becomes one double-quoted argument. Dollar, backquote, double quote and backslash each
// get a doubled backslash. Percent signs are doubled, so a literal "%U" is not read as a field
// code. A real newline or tab becomes the two characters backslash-n or backslash-t, so the path
// cannot start a new line such as a second Exec.
TEST(DesktopEntry, ExecArgumentQuotesThePathAndEscapesWhatTheFormatReads) {
  struct Case {
    std::string path, arg;
  };
  const Case cases[] = {
      {"/opt/brindlex/brindlex", R"("/opt/brindlex/brindlex")"},
      {"/home/u/My Apps/下载/brindlex", R"("/home/u/My Apps/下载/brindlex")"},
      {"/a/$HOME/b", R"("/a/\\$HOME/b")"},
      {"/a/`id`/b", R"("/a/\\`id\\`/b")"},
      {"/a/\"q\"/b", R"("/a/\\"q\\"/b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/%U", R"("/100%%/%%U")"},
      {"/a\nExec=x/b\t", R"("/a\nExec=x/b\t")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.path), c.arg) << c.path;
}

// The handler entry adds %U after the quoted path, hides itself with NoDisplay, and claims torrent
// files and the magnet and brindlex schemes.
TEST(DesktopEntry, HandlerEntryLines) {
  EXPECT_EQ(handlerEntryText("/opt/b x/brindlex"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brindlex\n"
            "Comment=多线程下载管理器\n"
            "Exec=\"/opt/b x/brindlex\" %U\n"
            "Icon=brindlex\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=application/x-bittorrent;x-scheme-handler/magnet;x-scheme-handler/brindlex;\n");
}

// The two autostart forms differ only in the --tray argument after the quoted path.
TEST(DesktopEntry, AutostartEntryLines) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Brindlex\n";
  const std::string tail = "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  EXPECT_EQ(autostartEntryText("/opt/brindlex", false), head + "Exec=\"/opt/brindlex\"\n" + tail);
  EXPECT_EQ(autostartEntryText("/opt/brindlex", true), head + "Exec=\"/opt/brindlex\" --tray\n" + tail);
}
