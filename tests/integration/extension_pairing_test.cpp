// Pairing of Firefox extensions against the real binary: an extension asks,
// the user allows, refuses or revokes it, and only allowed origins are served;
// the allowed ones survive a restart.
#include <gtest/gtest.h>

#include "support/process.h"

using namespace bdxtest;

namespace {

const std::string FOX = "moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string OTHER = "moz-extension://ffffffff-0000-4000-8000-000000000001";
const std::string CHROME = "chrome-extension://knhmmdkicddphandcebhigefnodfpiok";

std::map<std::string, std::string> from(const std::string& origin) { return {{"Origin", origin}}; }

std::string stateOf(Api& api, const std::string& origin) {
  auto r = api.post("/api/pair", "", from(origin));
  if (r.status != 200) return std::to_string(r.status) + " " + r.body;
  return r.json().value("state", "");
}

nlohmann::json pairings(Api& api) { return api.post("/api/pairings").json(); }

int decide(Api& api, const std::string& route, const std::string& origin,
           const std::map<std::string, std::string>& headers = {}) {
  return api.post(route, nlohmann::json{{"origin", origin}}.dump(), headers).status;
}

TEST(ExtensionPairing, AskAllowRefuseRevokeAndRestart) {
  Instance inst;
  inst.start();
  Api& api = inst.api();

  // Not allowed yet: everything but the question is refused.
  EXPECT_EQ(api.post("/api/add", R"({"urls":"http://127.0.0.1:9/a"})", from(FOX)).status, 403);
  EXPECT_EQ(stateOf(api, FOX), "pending");
  EXPECT_EQ(api.post("/api/status", "", from(FOX)).status, 403);
  // The page sees the request in its status feed and in the list.
  EXPECT_EQ(api.status()["extensionRequests"], nlohmann::json::array({FOX}));
  EXPECT_EQ(pairings(api), (nlohmann::json{{"approved", nlohmann::json::array()}, {"pending", {FOX}}}));

  // Only the user decides: never an extension, not even an allowed one.
  EXPECT_EQ(decide(api, "/api/pairapprove", FOX, from(FOX)), 403);
  EXPECT_EQ(decide(api, "/api/pairapprove", FOX, from(CHROME)), 403);
  EXPECT_EQ(api.post("/api/pairings", "", from(CHROME)).status, 403);
  EXPECT_EQ(stateOf(api, FOX), "pending");

  // Allowed: served like the page, and no longer a request.
  EXPECT_EQ(decide(api, "/api/pairapprove", FOX), 200);
  EXPECT_EQ(stateOf(api, FOX), "approved");
  auto add = api.post("/api/add", R"({"urls":"http://127.0.0.1:9/a"})", from(FOX));
  EXPECT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.json()["added"], 1);
  EXPECT_EQ(api.post("/api/status", "", from(FOX)).status, 200);
  EXPECT_FALSE(api.status().contains("extensionRequests"));

  // Refused: it learns so and stays out.
  EXPECT_EQ(stateOf(api, OTHER), "pending");
  EXPECT_EQ(decide(api, "/api/pairrefuse", OTHER), 200);
  EXPECT_EQ(stateOf(api, OTHER), "refused");
  EXPECT_EQ(api.post("/api/add", R"({"urls":"http://127.0.0.1:9/b"})", from(OTHER)).status, 403);
  EXPECT_EQ(pairings(api), (nlohmann::json{{"approved", {FOX}}, {"pending", nlohmann::json::array()}}));

  // The allowed origin is stored and survives a restart; a refusal does not.
  inst.stop();
  inst.start();
  EXPECT_EQ(api.post("/api/status", "", from(FOX)).status, 200);
  EXPECT_EQ(pairings(api)["approved"], nlohmann::json::array({FOX}));
  EXPECT_EQ(stateOf(api, OTHER), "pending");

  // Revoked: refused again at once, and in the stored file too.
  EXPECT_EQ(decide(api, "/api/pairrevoke", FOX), 200);
  EXPECT_EQ(api.post("/api/status", "", from(FOX)).status, 403);
  EXPECT_EQ(readFile(inst.stateFile()).find(FOX), std::string::npos);
  EXPECT_EQ(pairings(api)["approved"], nlohmann::json::array());
}

TEST(ExtensionPairing, BadQuestionsAndDecisions) {
  Instance inst;
  inst.start();
  Api& api = inst.api();
  // Chrome's own extension needs no pairing; other origins cannot even ask.
  EXPECT_EQ(stateOf(api, CHROME), "approved");
  EXPECT_EQ(stateOf(api, "chrome-extension://abcdefgh"), "403 forbidden\n");
  EXPECT_EQ(stateOf(api, "moz-extension://1234"), "403 forbidden\n");
  EXPECT_EQ(stateOf(api, "http://evil.example"), "403 forbidden\n");
  auto noOrigin = api.post("/api/pair");
  EXPECT_EQ(noOrigin.status, 400);
  EXPECT_EQ(noOrigin.body, "只有 Firefox 扩展需要请求配对\n");

  for (const char* route : {"/api/pairapprove", "/api/pairrefuse", "/api/pairrevoke"}) {
    EXPECT_EQ(api.post(route, "{").body, "bad json\n") << route;
    auto r = api.post(route, R"({"origin":"moz-extension://1234"})");
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.body, "不是 Firefox 扩展的来源：moz-extension://1234\n") << route;
  }
  EXPECT_EQ(pairings(api), (nlohmann::json{{"approved", nlohmann::json::array()}, {"pending", nlohmann::json::array()}}));
}

}  // namespace
