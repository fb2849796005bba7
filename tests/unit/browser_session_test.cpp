// What the browser hands over with a link: its checks, its place in the task
// record, and the cookie lines that bind the cookies to the link's host.
#include <gtest/gtest.h>

#include "engine/browser_context.h"
#include "engine/state_file.h"
#include "http/referer_rule.h"
#include "http/session_cookies.h"

using namespace bdx;

// Round-trips a task carrying every browser field through encodeState and decodeState.
TEST(BrowserSession, RecordKeepsTheContextAndOlderRecordsReadUnchanged) {
  stateFile st;
  taskData d;
  d.ID = "aaaaaaaaaaaa";
  d.URL = "https://files.example/get?id=7";
  d.Status = status::Paused;
  d.Cookie = "sid=abc; theme=dark";
  d.Referer = "https://files.example/list";
  d.UserAgent = "Mozilla/5.0 Test";
  d.BrowserFilename = "report.pdf";
  d.ProbeType = "application/pdf";
  st.tasks = {d};
  const std::string text = encodeState(st);
  // The substring pins the key names, their order, and their place at the end of the task object.
  EXPECT_NE(text.find(R"("cookie":"sid=abc; theme=dark","referer":"https://files.example/list","userAgent":"Mozilla/5.0 Test","browserFilename":"report.pdf","probeType":"application/pdf"})"),
            std::string::npos)
      << text;
  stateFile back;
  ASSERT_TRUE(decodeState(text, back));
  ASSERT_EQ(back.tasks.size(), 1u);
  // Comparing the whole taskData shows no field was lost or changed in the round trip.
  EXPECT_EQ(back.tasks[0], d);
  // A task that carries these fields counts as coming from the browser.
  EXPECT_TRUE(back.tasks[0].fromBrowser());

  // A record of an older version: none of the keys, none of the values.
  stateFile old;
  // A record without any of these keys still decodes, and its task does not count as coming from
  // the browser.
  ASSERT_TRUE(decodeState(R"({"settings":{},"tasks":[{"id":"bbbbbbbbbbbb","url":"http://x/a","status":"paused"}]})", old));
  ASSERT_EQ(old.tasks.size(), 1u);
  EXPECT_FALSE(old.tasks[0].fromBrowser());
  EXPECT_EQ(old.tasks[0].ProbeType, "");
  // Keeps the text from the tasks key on, so only task objects are searched; values never set must
  // not be written as keys.
  const std::string again = encodeState(old).substr(encodeState(old).find("\"tasks\""));
  for (const char* key : {"cookie", "referer", "userAgent", "browserFilename", "probeType"})
    EXPECT_EQ(again.find(std::string("\"") + key + "\""), std::string::npos) << key << " in " << again;

  // A value of the wrong type spoils the file, as for every other key.
  stateFile bad;
  // A number where a string belongs makes decoding of the whole file fail.
  EXPECT_FALSE(decodeState(R"({"settings":{},"tasks":[{"id":"c","cookie":5}]})", bad));
}

// The context fields are given in the order cookie, referer, user agent, filename; each case
// states whether checkBrowserContext accepts it.
TEST(BrowserSession, ContextChecks) {
  struct Case {
    const char* name;
    BrowserContext in;
    bool ok;
  };
  // A single 71680-byte cookie, which the check rejects as too long.
  const std::string longCookie(70 * 1024, 'a');
  const Case cases[] = {
      {"empty", {}, true},
      {"everything", {"sid=1; a=b", "https://site.example/page?x=1", "Mozilla/5.0", "a.zip"}, true},
      {"blanks around are trimmed", {" sid=1 ", " http://site.example/ ", " UA ", " a.zip "}, true},
      {"line break in the cookie", {"sid=1\r\nX-Evil: 1", "", "", ""}, false},
      {"line break in the user agent", {"", "", "UA\nX: y", ""}, false},
      {"tab in the cookie", {"sid=\t1", "", "", ""}, false},
      {"cookie beyond any browser's", {longCookie, "", "", ""}, false},
      {"referrer not http", {"", "javascript:alert(1)", "", ""}, false},
      {"referrer relative", {"", "/page", "", ""}, false},
      {"referrer with a line break", {"", "http://a.example/\nX: y", "", ""}, false},
  };
  for (const auto& c : cases) {
    auto r = checkBrowserContext(c.in);
    // On failure the case name and the error text are printed.
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.err.value_or("");
  }
  // Trimming is checked on the values passed through: the outer spaces go and the inner text
  // stays.
  auto r = checkBrowserContext({" sid=1 ", " http://site.example/ ", " UA ", " a.zip "});
  EXPECT_EQ(r.value.cookie, "sid=1");
  EXPECT_EQ(r.value.referer, "http://site.example/");
  EXPECT_EQ(r.value.userAgent, "UA");
  EXPECT_EQ(r.value.filename, "a.zip");
}

// Each name=value pair becomes one tab-separated line bound to the exact host, with path /,
// session expiry, and spaces inside a value kept.
TEST(BrowserSession, CookiesAreBoundToTheLinksHostOnly) {
  // domain, no subdomains, path, secure, session expiry, name, value
  EXPECT_EQ(cookieEngineLines("sid=abc; theme=dark mode", "127.0.0.1", false),
            (std::vector<std::string>{"127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc",
                                      "127.0.0.1\tFALSE\t/\tFALSE\t0\ttheme\tdark mode"}));
  // The third argument puts TRUE in the secure column.
  EXPECT_EQ(cookieEngineLines("a=1", "files.example", true),
            (std::vector<std::string>{"files.example\tFALSE\t/\tTRUE\t0\ta\t1"}));
  // Pieces a cookie line cannot hold are left out; a value may hold '='.
  EXPECT_EQ(cookieEngineLines("=x; noequals; b c=1; d=\x01; tok=a=b;", "h", false),
            (std::vector<std::string>{"h\tFALSE\t/\tFALSE\t0\ttok\ta=b"}));
  // With no host there is nothing to bind the cookies to, so no lines are made.
  EXPECT_TRUE(cookieEngineLines("a=1", "", false).empty());
}

// The link before the redirects, with its own cookie and referrer, is trimmed and checked by the
// same rules as the main fields.
TEST(BrowserSession, TheLinkBeforeTheRedirectsTravelsWithItsOwnSession) {
  BrowserContext c;
  c.sourceURL = " https://site.example/dl?id=7 ";
  c.sourceCookie = "sid=1";
  c.sourceReferer = "https://site.example/files";
  auto r = checkBrowserContext(c);
  ASSERT_TRUE(r.ok()) << r.err.value_or("");
  EXPECT_EQ(r.value.sourceURL, "https://site.example/dl?id=7");
  // Each pair swaps one field of the good context for a bad value through a pointer to member; any
  // single one must fail the check.
  for (auto [field, value] : {std::pair{&BrowserContext::sourceURL, "javascript:1"},
                              {&BrowserContext::sourceURL, "/dl?id=7"},
                              {&BrowserContext::sourceCookie, "sid=1\r\nX: y"},
                              {&BrowserContext::sourceReferer, "data:text/plain,x"}}) {
    BrowserContext bad = c;
    // Assigns through the member pointer, leaving the other fields as they are in c.
    bad.*field = value;
    EXPECT_FALSE(checkBrowserContext(bad).ok()) << value;
  }
  // Without its link, the source's session means nothing and is dropped.
  BrowserContext lone;
  lone.sourceCookie = "sid=1";
  lone.sourceReferer = "https://site.example/";
  // A source cookie or referrer without a source URL is no error, but both come back empty.
  auto l = checkBrowserContext(lone);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value.sourceCookie, "");
  EXPECT_EQ(l.value.sourceReferer, "");

  // The record keeps the three, and reads them back.
  stateFile st;
  taskData d;
  d.ID = "aaaaaaaaaaaa";
  d.URL = "https://cdn.example/f?sig=1";
  d.SourceURL = "https://site.example/dl?id=7";
  d.SourceCookie = "sid=1";
  d.SourceReferer = "https://site.example/files";
  st.tasks = {d};
  stateFile back;
  // The three source fields survive a round trip through the state file.
  ASSERT_TRUE(decodeState(encodeState(st), back));
  EXPECT_EQ(back.tasks.at(0), d);
}

// A target with the given link's origin gets the whole referrer, matching host case and default
// port. Another origin gets only the referrer's origin plus a slash. Going from https to http, or
// starting from an empty referrer, gives nothing.
TEST(RefererRule, OnlyTheLinksOwnOriginGetsTheWholeReferrer) {
  const std::string page = "https://site.example/page?ref=REFSECRET&session=abc";
  const std::string link = "https://site.example/dl?id=7";
  struct Case {
    std::string referer, given, target, want;
  } cases[] = {
      {page, link, link, page},
      {page, link, "https://site.example/other", page},
      {page, link, "https://SITE.example:443/x", page},
      {page, link, "https://cdn.example/f?sig=1", "https://site.example/"},
      {page, link, "https://site.example:8443/x", "https://site.example/"},
      {page, link, "http://site.example/x", ""},
      {page, link, "http://cdn.example/f", ""},
      {"http://site.example:8080/p?q", "http://site.example:8080/a", "https://cdn.example/f", "http://site.example:8080/"},
      {"http://site.example/p", "http://site.example/a", "http://site.example:80/b", "http://site.example/p"},
      // The mirror of a GitHub link is another host.
      {"https://github.com/o/r/releases", "https://github.com/o/r/releases/download/v1/a.zip",
       "https://mirror.example/https://github.com/o/r/releases/download/v1/a.zip", "https://github.com/"},
      {"", link, link, ""},
  };
  // Failures print the referrer and the target.
  for (const auto& c : cases) EXPECT_EQ(refererFor(c.referer, c.given, c.target), c.want) << c.referer << " → " << c.target;
  // The origin keeps the IPv6 brackets and a non-default port, and a relative link has none.
  EXPECT_EQ(originOf("https://[::1]:8443/a"), "https://[::1]:8443");
  EXPECT_EQ(originOf("/relative"), "");
}
