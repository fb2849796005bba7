#include "desktop/linux/desktop_entry.h"

namespace bdx {

std::string desktopExecArg(const std::string& program) {
  std::string out = "\"";
  for (char c : program) {
    switch (c) {
      // Inside quotes these four take a backslash, and the backslash itself is
      // doubled once more by the string escapes of the format.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      // A percent sign would start a field code.
      case '%': out += "%%"; break;
      // Control characters through the string escapes, so the line stays one
      // line and the path stays the same.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string handlerEntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brindlex\n"
         "Comment=多线程下载管理器\n"
         "Exec=" + desktopExecArg(program) + " %U\n"
         "Icon=brindlex\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=application/x-bittorrent;x-scheme-handler/magnet;x-scheme-handler/brindlex;\n";
}

std::string autostartEntryText(const std::string& program, bool silent) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brindlex\n"
         "Exec=" + desktopExecArg(program) + (silent ? " --tray" : "") + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace bdx
