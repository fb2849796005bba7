// The clipboard watcher: which texts are links, the first-read rule, change
// detection, the page's own copies, and adding versus asking.
#include <gtest/gtest.h>

#include "desktop/clipboard_rules.h"

using namespace bdx;

TEST(ClipCandidate, SingleLinksOnly) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"https://example.com/a.zip", "https://example.com/a.zip"},
      {"  \thttp://example.com/a\r\n", "http://example.com/a"},
      {"HTTPS://EXAMPLE.COM/A.ZIP", "HTTPS://EXAMPLE.COM/A.ZIP"},
      {"magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"\u3000https://example.com/x\u00a0", "https://example.com/x"},  // Unicode blanks trimmed
      {"ftp://example.com/a", ""},
      {"thunder://abc", ""},
      {"ed2k://|file|a|1|x|/", ""},
      {"example.com/a.zip", ""},
      {"https://a.example/1\nhttps://b.example/2", ""},
      {"https://example.com/a word", ""},
      {"https://example.com/a\tb", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clipCandidate(c.text), c.want) << c.text;
  std::string link = "https://example.com/" + std::string(4096 - 20, 'a');
  EXPECT_EQ(clipCandidate(link), link);
  EXPECT_EQ(clipCandidate(link + "a"), "");  // 4097 bytes
}

TEST(ClipboardBlock, UnitsUpToTheFirstZeroAndTheReadLimit) {
  auto le = [](const std::u16string& s) {
    std::string b;
    for (char16_t u : s) b += static_cast<char>(u & 0xFF), b += static_cast<char>(u >> 8);
    return b;
  };
  EXPECT_EQ(decodeClipboardBytes(le(u"链接 https://x") + std::string(2, '\0') + le(u"rest")), "链接 https://x");
  EXPECT_EQ(decodeClipboardBytes(le(u"ab") + "c"), "ab");  // an odd last byte is dropped
  EXPECT_EQ(decodeClipboardBytes(le(u"a\xD800z")), "a\xEF\xBF\xBDz");  // unpaired surrogate
  std::string big = le(std::u16string(40000, u'x'));
  EXPECT_EQ(decodeClipboardBytes(big).size(), 16384u);
}

namespace {

// One watcher with recorded effects.
struct Harness {
  clipboardWatch w;
  bool haveManager = true;
  bool monitor = true;
  std::string mode = "auto";
  std::optional<std::string> clip;
  std::optional<std::string> addError;
  std::vector<std::string> added, balloons, prompts;
  clipboardDeps deps;

  Harness() {
    deps.settings = [this]() -> std::optional<clipboardDeps::settingsView> {
      if (!haveManager) return std::nullopt;
      return clipboardDeps::settingsView{monitor, mode};
    };
    deps.readClipboard = [this] { return clip; };
    deps.addTask = [this](const std::string& l) {
      added.push_back(l);
      return addError;
    };
    deps.balloon = [this](const std::string& t, const std::string& x) { balloons.push_back(t + "|" + x); };
    deps.prompt = [this](const std::string& l) { prompts.push_back(l); };
  }
  void copy(std::optional<std::string> text) {
    clip = std::move(text);
    clipboardPass(w, deps);
  }
};

}  // namespace

TEST(ClipboardWatcher, FirstReadOnlySeeds) {
  Harness h;
  h.copy("https://example.com/already-there");
  EXPECT_TRUE(h.added.empty());
  h.copy("https://example.com/already-there");
  EXPECT_TRUE(h.added.empty());
  h.copy("https://example.com/new");
  EXPECT_EQ(h.added, std::vector<std::string>{"https://example.com/new"});
  EXPECT_EQ(h.balloons, std::vector<std::string>{"Brindlex · 剪贴板|已添加下载任务：https://example.com/new"});

  // No text at first (a picture): the first text afterwards, even a link, only seeds.
  Harness p;
  p.copy(std::nullopt);
  p.copy("https://example.com/first");
  p.copy("https://example.com/second");
  EXPECT_EQ(p.added, std::vector<std::string>{"https://example.com/second"});
}

TEST(ClipboardWatcher, ChangesAreActedOnOnce) {
  Harness h;
  h.copy("seed");
  h.copy("https://example.com/A");
  h.copy("https://example.com/A");
  h.copy("some words");
  h.copy("https://example.com/A");
  EXPECT_EQ(h.added, (std::vector<std::string>{"https://example.com/A", "https://example.com/A"}));
}

TEST(ClipboardWatcher, ThePagesOwnCopyIsNotOffered) {
  Harness h;
  h.copy("seed");
  h.w.seed("https://example.com/copied-by-page");
  h.copy("https://example.com/copied-by-page");
  EXPECT_TRUE(h.added.empty());

  // A pass that read the user's newer copy just before the page reported its own:
  // the user's copy is acted on, the page's still is not.
  h.w.seed("https://example.com/copied-by-page-2");
  h.copy("https://example.com/users-copy");
  h.copy("https://example.com/copied-by-page-2");
  EXPECT_EQ(h.added, std::vector<std::string>{"https://example.com/users-copy"});
  // Once read back, the page's copy is an ordinary text again.
  h.copy("words");
  h.copy("https://example.com/copied-by-page-2");
  EXPECT_EQ(h.added.back(), "https://example.com/copied-by-page-2");
}

TEST(ClipboardWatcher, SwitchingMonitoringOnStartsWithASilentRead) {
  Harness h;
  h.copy("seed");
  h.monitor = false;
  h.copy("https://example.com/while-off");
  h.monitor = true;
  h.copy("https://example.com/while-off");  // the first read after switching on
  h.copy("https://example.com/after");
  EXPECT_EQ(h.added, std::vector<std::string>{"https://example.com/after"});
  // Without a Manager nothing is read and the seeded state is kept.
  h.haveManager = false;
  h.copy("https://example.com/ignored");
  h.haveManager = true;
  h.copy("https://example.com/next");
  EXPECT_EQ(h.added.back(), "https://example.com/next");
}

TEST(ClipboardWatcher, AskModeAndFailures) {
  Harness h;
  h.mode = "ask";
  h.copy("seed");
  h.copy("  HTTPS://EXAMPLE.COM/X  ");
  EXPECT_TRUE(h.added.empty());
  EXPECT_EQ(h.prompts, std::vector<std::string>{"HTTPS://EXAMPLE.COM/X"});
  h.mode = "Auto";  // only the exact value adds
  h.copy("https://example.com/y");
  EXPECT_EQ(h.prompts.size(), 2u);

  h.mode = "auto";
  h.addError = "不支持的链接";
  h.copy("magnet:?bad");
  h.copy("magnet:?bad");  // remembered: not retried while it stays
  EXPECT_EQ(h.added, std::vector<std::string>{"magnet:?bad"});
  EXPECT_EQ(h.balloons.back(), "Brindlex · 剪贴板|添加失败：不支持的链接");
}

TEST(ClipboardWatcher, PromptScriptIsAPlainStringCall) {
  EXPECT_EQ(clipPromptScript("https://x/a\"b"), R"(window.__clipPrompt && window.__clipPrompt("https://x/a\"b"))");
  EXPECT_EQ(clipPromptScript("https://x/\u2028</script>"),
            R"(window.__clipPrompt && window.__clipPrompt("https://x/\u2028</script>"))");
}
