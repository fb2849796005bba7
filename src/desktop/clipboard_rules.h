// The clipboard watcher's rules, apart from reading the clipboard itself: which
// text is a download link, when a new text counts as new, and what is done with it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bdx {

// At most this many bytes of the clipboard's text block are read (16384 UTF-16 units).
inline constexpr size_t kClipboardReadLimit = 32768;
inline constexpr size_t kClipLinkMaxBytes = 4096;

// The trimmed text when it is one single http, https or magnet link, else empty.
std::string clipCandidate(std::string_view text);

// The text of a CF_UNICODETEXT block: little-endian UTF-16 units up to the first
// zero unit, at most kClipboardReadLimit bytes of it.
std::string decodeClipboardBytes(std::string_view block);

// The script that opens the page's add dialog with the link filled in.
std::string clipPromptScript(const std::string& link);

// What the watcher remembers between passes. The page reports its own copies
// through seed(), from another thread.
class clipboardWatch {
 public:
  void seed(const std::string& text);
  // Monitoring is off: the next successful read only seeds again.
  void monitoringOff() { seeded_ = false; }
  // A successful read: the link to act on, or empty. The first read after
  // monitoring starts is remembered and never acted on; a text equal to the
  // remembered one, or to the page's last copy not yet read back, is old; any
  // other text is remembered and then tested.
  std::string observe(const std::string& text);
  std::string seen() const;

 private:
  mutable std::mutex mu_;  // clipSeenMu: guards seen_ and pageCopy_
  std::string seen_;       // clipSeenText
  // The page's copy until the watcher reads it back. Kept apart from seen_: a pass
  // that read the clipboard just before the page wrote it would otherwise replace
  // the seeded text with the older one, and the page's copy would then look new.
  std::optional<std::string> pageCopy_;
  bool seeded_ = false;    // the watcher's thread alone
};

// What one pass needs from the rest of the program.
struct clipboardDeps {
  struct settingsView {
    bool monitor = false;
    std::string mode;
  };
  // Nothing while there is no Manager yet.
  std::function<std::optional<settingsView>()> settings;
  std::function<std::optional<std::string>()> readClipboard;
  // AddTask: an error text, or nothing on success.
  std::function<std::optional<std::string>(const std::string& link)> addTask;
  std::function<void(const std::string& title, const std::string& text)> balloon;
  // Shows the window, then opens the add dialog with the link.
  std::function<void(const std::string& link)> prompt;
};

// One pass of the watcher (it sleeps 0.9 s between passes).
void clipboardPass(clipboardWatch& w, const clipboardDeps& deps);

}  // namespace bdx
