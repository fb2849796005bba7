// The API frame against the real binary: exact paths, any method, the error
// form, JSON decoding rules and the request checks.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "support/process.h"

using namespace bdxtest;

class ApiFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inst_ = new Instance();
    inst_->start();
  }
  static void TearDownTestSuite() {
    inst_->stop();
    delete inst_;
  }
  Api& api() { return inst_->api(); }
  static Instance* inst_;
};
Instance* ApiFrame::inst_ = nullptr;

TEST_F(ApiFrame, PageAndNotFound) {
  auto page = api().get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, readFile(fs::path(BRINDLEX_SOURCE_DIR) / "src/ui/index.html"));
  for (const char* p : {"/index.html", "/api/status/", "/api/nope", "/api", "/api/status/x"}) {
    auto r = api().get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.nosniff, "nosniff");
  }
}

// The page goes out compressed as it was at build time, in the coding the
// browser takes, with an ETag that spares a browser holding it the download;
// the status answer, sent every second over loopback, is never compressed
// (compressing megabytes of a long list would cost more than it saves).
TEST_F(ApiFrame, PageIsSentPrecompressed) {
  const std::string page = readFile(fs::path(BRINDLEX_SOURCE_DIR) / "src/ui/index.html");
  httplib::Client cli("127.0.0.1", inst_->port());
  struct Case {
    const char* accept;
    const char* coding;
  };
  for (const Case& c : {Case{"gzip, deflate, br", "br"}, Case{"gzip", "gzip"}, Case{"br;q=0, gzip", "gzip"},
                        Case{"identity", ""}, Case{"", ""}}) {
    cli.set_decompress(true);
    httplib::Headers h;
    if (*c.accept) h.emplace("Accept-Encoding", c.accept);
    auto r = cli.Get("/", h);
    ASSERT_TRUE(r) << c.accept;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.coding) << c.accept;
    EXPECT_EQ(r->body, page) << c.accept;
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    cli.set_decompress(false);
    auto raw = cli.Get("/", h);
    ASSERT_TRUE(raw);
    if (*c.coding) {
      EXPECT_LT(raw->body.size(), page.size() / 2) << c.accept;
    }
  }
  // Each form has a tag of its own; asking with it again is "not modified".
  std::set<std::string> tags;
  for (const char* accept : {"br", "gzip", "identity"}) {
    auto first = cli.Get("/", {{"Accept-Encoding", accept}});
    ASSERT_TRUE(first);
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    tags.insert(etag);
    auto again = cli.Get("/", {{"Accept-Encoding", accept}, {"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << accept;
    EXPECT_TRUE(again->body.empty());
  }
  EXPECT_EQ(tags.size(), 3u);
  auto other = cli.Get("/", {{"If-None-Match", "\"something-else\""}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  cli.set_decompress(false);
  auto st = cli.Get("/api/status", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(st->body.front(), '{');
}

TEST_F(ApiFrame, AnyMethodReachesTheRoute) {
  EXPECT_EQ(api().get("/api/status").status, 200);
  EXPECT_EQ(api().post("/api/status").status, 200);
  httplib::Client cli("127.0.0.1", inst_->port());
  EXPECT_EQ(cli.Put("/api/status", "", "application/json")->status, 200);
  EXPECT_EQ(cli.Delete("/api/status")->status, 200);
  EXPECT_EQ(cli.Patch("/api/status", "", "text/plain")->status, 200);
}

// A browser's preflight question is answered by the frame and never acts; it
// carries no CORS permission, so the browser drops the request it asked about.
TEST_F(ApiFrame, OptionsNeverReachesAHandler) {
  // What start-up opened (the page) is all that may be in the record.
  ASSERT_TRUE(waitUntil([&] { return !inst_->openedTargets().empty(); }));
  const auto opened = inst_->openedTargets();
  httplib::Client cli("127.0.0.1", inst_->port());
  for (const char* path : {"/api/opensite", "/api/openlog", "/api/pauseall", "/api/status"}) {
    auto r = cli.Options(path, {{"Origin", "chrome-extension://knhmmdkicddphandcebhigefnodfpiok"},
                                {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_EQ(r->body, "") << path;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
  }
  // Nothing more was opened on the desktop.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(inst_->openedTargets(), opened);
}

TEST_F(ApiFrame, BodyDecoding) {
  struct Case {
    const char* body;
    int status;
  };
  // /api/pieces needs its body; a missing key is its zero value.
  const Case cases[] = {
      {"", 400},           {"   ", 400},        {"{", 400},          {"[1]", 400},
      {"\"x\"", 400},      {R"({"n":2.5})", 400}, {R"({"n":"3"})", 400}, {R"({"id":5})", 400},
      {R"({"n":1e2})", 400}, {R"({"n":99999999999999999999})", 400},
      {"{}", 200},         {"null", 200},       {R"({"n":3,"extra":[1,2]})", 200},
      {R"({"n":3} trailing)", 200},
  };
  for (const auto& c : cases) {
    auto r = api().post("/api/pieces", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "bad json\n") << c.body;
      EXPECT_EQ(r.nosniff, "nosniff");
    } else {
      EXPECT_EQ(r.body, "{\"cells\":null,\"ok\":true}\n") << c.body;
      EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    }
  }
  // Fire-and-forget commands answer ok whatever the body.
  for (const char* path : {"/api/pause", "/api/resume", "/api/retry", "/api/remove", "/api/priority"}) {
    auto r = api().post(path, "garbage");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
}

TEST_F(ApiFrame, RequestChecks) {
  const std::string own = "http://127.0.0.1:" + std::to_string(inst_->port());
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{{"Host", "evil.example:" + std::to_string(inst_->port())}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "localhost:" + std::to_string(inst_->port())}}, 200},
      {{{"Host", "[::1]:" + std::to_string(inst_->port())}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", own}}, 200},
      // Only Brindlex's own extension: its fixed Chrome origin, and Firefox
      // origins the user allowed (none here).
      {{{"Origin", "chrome-extension://knhmmdkicddphandcebhigefnodfpiok"}}, 200},
      {{{"Origin", "CHROME-EXTENSION://KNHMMDKICDDPHANDCEBHIGEFNODFPIOK"}}, 200},
      {{{"Origin", "chrome-extension://abcdefgh"}}, 403},
      {{{"Origin", "chrome-extension://evil.com"}}, 403},
      {{{"Origin", "chrome-extension://knhmmdkicddphandcebhigefnodfpiok.evil.com"}}, 403},
      {{{"Origin", "chrome-extension://knhmmdkicddphandcebhigefnodfpio"}}, 403},
      {{{"Origin", "chrome-extension://"}}, 403},
      {{{"Origin", "moz-extension://1234"}}, 403},
      {{{"Origin", "moz-extension://1234-5678"}}, 403},
      {{{"Origin", "moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}}, 403},
      {{{"Origin", "chrome-extension://knhmmdkicddphandcebhigefnodfpiok"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, 200},
      // A browser's request to a route without an Origin: a tab opened on it
      // (an extension needs no permission for that), or Firefox's GET from an
      // extension that may reach 127.0.0.1.
      {{{"Sec-Fetch-Site", "none"}}, 403},
      {{{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "none"}}, 403},
      {{{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "same-origin"}}, 403},
      {{{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "none"}, {"Origin", own}}, 200},
      // Scripts that are no browser (Node's fetch names only the mode) are served.
      {{{"Sec-Fetch-Mode", "cors"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = api().get("/api/status", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.begin()->first << ": " << c.headers.begin()->second;
  }
  // The page itself may be opened by any navigation.
  EXPECT_EQ(api().get("/", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "none"}}).status, 200);
  EXPECT_EQ(api().get("/", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // A refused request does nothing.
  for (const char* origin : {"http://evil.example", "chrome-extension://abcdefgh", "moz-extension://1234"}) {
    auto add = api().post("/api/add", R"({"urls":"http://127.0.0.1:9/x"})", {{"Origin", origin}});
    EXPECT_EQ(add.status, 403) << origin;
    auto set = api().post("/api/settings", R"({"maxConcurrent":7})", {{"Origin", origin}});
    EXPECT_EQ(set.status, 403) << origin;
  }
  EXPECT_TRUE(api().status()["tasks"].empty());
  EXPECT_NE(api().status()["settings"]["maxConcurrent"], 7);
}
