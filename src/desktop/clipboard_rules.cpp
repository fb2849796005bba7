/*
 * Decides what the clipboard watcher does with each read. decodeClipboardBytes turns the raw block
 * into UTF-8, and clipboardWatch::observe drops the first read, repeats and the page's own copy.
 * clipCandidate then keeps only a single link, and clipboardPass either adds it as a task or hands
 * it to the prompt callback. seen_ and pageCopy_ are shared with seed(), which runs on another
 * thread, under mu_; seeded_ is touched by the watcher's thread alone.
 */
#include "desktop/clipboard_rules.h"

#include "base/json_fields.h"
#include "base/strutil.h"
#include "desktop/tray_rules.h"
#include "base/utf16.h"

namespace bdx {

namespace {

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of a UTF-8 text.
std::string trimUnicode(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  size_t b = 0, e = u.size();
  while (b < e && isUnicodeSpace(u[b])) ++b;
  while (e > b && isUnicodeSpace(u[e - 1])) --e;
  // Only the ends change: cut the original bytes so invalid bytes inside stay as they were.
  size_t lead = utf16ToUtf8(u.substr(0, b)).size();
  size_t tail = utf16ToUtf8(u.substr(e)).size();
  // For the text "  x ", lead is 2 and tail is 1, so the result is "x", taken from byte 2 with
  // length 1. An all-space text makes lead plus tail reach its size, which returns empty.
  if (lead + tail >= s.size()) return {};
  return std::string(s.substr(lead, s.size() - lead - tail));
}

}  // namespace

std::string clipCandidate(std::string_view text) {
  std::string t = trimUnicode(text);
  if (t.empty() || t.size() > kClipLinkMaxBytes) return {};
  // Any ASCII space, tab or line break left inside means several words or lines, not one link.
  if (t.find_first_of(" \t\r\n") != std::string::npos) return {};
  if (startsWithFold(t, "http://") || startsWithFold(t, "https://") || startsWithFold(t, "magnet:")) return t;
  return {};
}

std::string decodeClipboardBytes(std::string_view block) {
  block = block.substr(0, std::min(block.size(), kClipboardReadLimit));
  std::u16string units;
  // Stopping at i + 1 < size drops a trailing odd byte. The low byte comes first, so the bytes
  // 0x41 0x00 give the unit 0x0041.
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    char16_t u = static_cast<char16_t>(static_cast<unsigned char>(block[i]) |
                                       (static_cast<unsigned char>(block[i + 1]) << 8));
    if (u == 0) break;
    units += u;
  }
  return utf16ToUtf8(units);
}

std::string clipPromptScript(const std::string& link) {
  // ASCII-only JSON: a valid script string whatever the link holds.
  const std::string lit = json(link).dump(-1, ' ', true, json::error_handler_t::replace);
  // The guard makes the script do nothing while the page has not defined __clipPrompt.
  return "window.__clipPrompt && window.__clipPrompt(" + lit + ")";
}

void clipboardWatch::seed(const std::string& text) {
  std::lock_guard lk(mu_);
  seen_ = text;
  pageCopy_ = text;
}

std::string clipboardWatch::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::string clipboardWatch::observe(const std::string& text) {
  {
    std::lock_guard lk(mu_);
    if (!seeded_) {
      seen_ = text;
      seeded_ = true;
      return {};
    }
    if (text == seen_) return {};
    seen_ = text;
    // The page's copy is consumed once. The same text copied again right after counts as a repeat
    // of seen_, and is new only after some other text has been read.
    if (pageCopy_ && text == *pageCopy_) {
      pageCopy_.reset();
      return {};
    }
  }
  // The test runs after the lock is released, so seed() never waits on it.
  return clipCandidate(text);
}

void clipboardPass(clipboardWatch& w, const clipboardDeps& deps) {
  auto s = deps.settings();
  if (!s) return;
  if (!s->monitor) {
    // Clearing seeded_ means that turning monitoring back on never acts on what was copied while
    // it was off.
    w.monitoringOff();
    return;
  }
  auto text = deps.readClipboard();
  if (!text) return;
  std::string link = w.observe(*text);
  if (link.empty()) return;
  if (s->mode == "auto") {
    if (auto err = deps.addTask(link)) deps.balloon(kBalloonClipTitle, "添加失败：" + *err);
    else deps.balloon(kBalloonClipTitle, "已添加下载任务：" + link);
    return;
  }
  // Every mode other than "auto" ends here, with the prompt.
  deps.prompt(link);
}

}  // namespace bdx
