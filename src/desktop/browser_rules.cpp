#include "desktop/browser_rules.h"

namespace bdx {

const browserInfo* browserByKey(const std::string& key) {
  static const browserInfo table[] = {
      {"chrome", "Chrome", "chrome.exe", "Google\\Chrome\\Application\\chrome.exe", "chrome://extensions",
       "extension"},
      {"edge", "Edge", "msedge.exe", "Microsoft\\Edge\\Application\\msedge.exe", "edge://extensions",
       "extension"},
      {"firefox", "Firefox", "firefox.exe", "Mozilla Firefox\\firefox.exe",
       "about:debugging#/runtime/this-firefox", "extension-firefox"},
  };
  for (const auto& b : table)
    if (key == b.key) return &b;
  return nullptr;
}

std::string findBrowserExeWith(const browserInfo& b, const browserSearch& s) {
  auto usable = [&](const std::string& p) { return !p.empty() && s.exists(p); };
  // Every App Paths hive is tried before any folder guess, so an existing registry path wins over
  // all folder candidates.
  for (const char* hive : {"HKCU", "HKLM", "HKLM-WOW6432"}) {
    if (auto p = s.appPath(hive, b.exeFile); p && usable(*p)) return *p;
  }
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    std::string dir = s.env(var);
    // An unset variable is skipped, so no candidate is built from an empty folder.
    if (dir.empty()) continue;
    std::string p = s.join(dir, b.subPath);
    if (usable(p)) return p;
  }
  return "";
}

std::string browserExtMessage(browserOutcome o, const std::string& name) {
  switch (o) {
    case browserOutcome::FolderMissing: return "扩展文件夹不存在，安装包可能不完整，请重新解压完整安装包";
    case browserOutcome::NotFound: return "未找到 " + name + "，已打开扩展文件夹";
    case browserOutcome::StartFailed: return "未能启动 " + name + "，已打开扩展文件夹";
    case browserOutcome::StartedCopied: return "已打开 " + name + " 扩展页，文件夹路径已复制";
    case browserOutcome::StartedNotCopied: return "已打开 " + name + " 扩展页和扩展文件夹";
  }
  return "";
}

}  // namespace bdx
