// Pairing of Firefox extensions: the origin form, the answers an extension
// gets, the user's choices, and the allowed origins in the state file.
#include <gtest/gtest.h>

#include "engine/extension_pairing.h"
#include "app/engine_setup.h"
#include "engine/manager.h"
#include "engine/state_file.h"
#include "support/temp_dir.h"

using namespace bdx;

namespace {

const std::string A = "moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string B = "moz-extension://ffffffff-0000-4000-8000-000000000001";

TEST(ExtensionPairing, OriginForm) {
  const std::pair<std::string, bool> cases[] = {
      {A, true},
      {B, true},
      {"moz-extension://1234", false},
      {"moz-extension://0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false},  // browsers send lower case
      {"moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/", false},
      {"moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", false},
      {"moz-extension://0a1b2c3d04e5f-6071-8293-a4b5c6d7e8f9", false},
      {"moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8g9", false},
      {"chrome-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false},
      {"http://127.0.0.1:18080", false},
      {"", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(isFirefoxExtensionOrigin(origin), want) << origin;
}

TEST(ExtensionPairing, AskApproveRefuseRevoke) {
  using Answer = ExtensionPairing::Answer;
  ExtensionPairing p;
  EXPECT_EQ(p.ask("moz-extension://1234"), Answer::Refused);
  EXPECT_EQ(p.ask(A), Answer::Pending);
  EXPECT_EQ(p.ask(A), Answer::Pending);  // asking again adds no second request
  EXPECT_EQ(p.pendingList(), std::vector<std::string>{A});
  EXPECT_FALSE(p.approved(A));

  EXPECT_TRUE(p.approve(A));
  EXPECT_TRUE(p.approved(A));
  EXPECT_EQ(p.ask(A), Answer::Approved);
  EXPECT_TRUE(p.pendingList().empty());
  EXPECT_EQ(p.approvedList(), std::vector<std::string>{A});

  // A refused extension keeps its answer and no longer shows as a request.
  EXPECT_EQ(p.ask(B), Answer::Pending);
  EXPECT_TRUE(p.refuse(B));
  EXPECT_EQ(p.ask(B), Answer::Refused);
  EXPECT_TRUE(p.pendingList().empty());
  // The user may still allow it later.
  EXPECT_TRUE(p.approve(B));
  EXPECT_EQ(p.ask(B), Answer::Approved);

  // Revoked: gone, and asking again is a fresh request.
  EXPECT_TRUE(p.revoke(A));
  EXPECT_FALSE(p.approved(A));
  EXPECT_EQ(p.approvedList(), std::vector<std::string>{B});
  EXPECT_EQ(p.ask(A), Answer::Pending);

  for (const char* bad : {"", "moz-extension://1234", "chrome-extension://abc"}) {
    EXPECT_FALSE(p.approve(bad)) << bad;
    EXPECT_FALSE(p.refuse(bad)) << bad;
    EXPECT_FALSE(p.revoke(bad)) << bad;
  }
  EXPECT_FALSE(p.approved(""));
}

std::string origin(size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "moz-extension://%08zx-0000-4000-8000-000000000000", i);
  return buf;
}

TEST(ExtensionPairing, RequestsAndAllowedOriginsAreBounded) {
  ExtensionPairing p;
  for (size_t i = 0; i < ExtensionPairing::kMaxPending; ++i) EXPECT_EQ(p.ask(origin(i)), ExtensionPairing::Answer::Pending);
  EXPECT_EQ(p.ask(origin(1000)), ExtensionPairing::Answer::TooMany);
  EXPECT_EQ(p.pendingList().size(), ExtensionPairing::kMaxPending);
  for (size_t i = 0; i < ExtensionPairing::kMaxApproved; ++i) EXPECT_TRUE(p.approve(origin(i))) << i;
  EXPECT_TRUE(p.approve(origin(0)));  // already allowed: nothing moves
  EXPECT_EQ(p.approvedList().front(), origin(0));
  // One more takes the place of the oldest.
  EXPECT_TRUE(p.approve(origin(1001)));
  EXPECT_EQ(p.approvedList().size(), ExtensionPairing::kMaxApproved);
  EXPECT_FALSE(p.approved(origin(0)));
  EXPECT_TRUE(p.approved(origin(1)));
  EXPECT_EQ(p.approvedList().back(), origin(1001));
}

TEST(ExtensionPairing, StateFileKeepsAllowedOrigins) {
  stateFile st;
  st.extensionOrigins = {A, B};
  std::string text = encodeState(st);
  stateFile back;
  ASSERT_TRUE(decodeState(text, back));
  EXPECT_EQ(back.extensionOrigins, (std::vector<std::string>{A, B}));

  // Without any, the file has no such key (as before pairing existed).
  EXPECT_EQ(encodeState(stateFile{}).find("extensionOrigins"), std::string::npos);

  // Anything but text in the list is passed over; the rest of the file still loads.
  stateFile mixed;
  ASSERT_TRUE(decodeState(R"({"extensionOrigins":[1,null,")" + A + R"(",{"x":[1]},[2],true,2.5],)"
                          R"("settings":{"maxConcurrent":4},"tasks":null})", mixed));
  EXPECT_EQ(mixed.extensionOrigins, std::vector<std::string>{A});
  EXPECT_EQ(mixed.settings.MaxConcurrent, 4);
  for (const char* odd : {R"({"extensionOrigins":null})", R"({"extensionOrigins":"x"})", R"({"extensionOrigins":{"a":1}})"}) {
    stateFile s;
    EXPECT_TRUE(decodeState(odd, s)) << odd;
    EXPECT_TRUE(s.extensionOrigins.empty()) << odd;
  }
}

TEST(ExtensionPairing, ManagerLoadsAndSavesAllowedOrigins) {
  bdxtest::TempDir d;
  bdxtest::writeFile(d / "valtrune-state.json",
                     R"({"settings":{"downloadDir":")" + (d / "dl").string() + R"("},"tasks":null,)"
                     R"("extensionOrigins":[")" + A + R"(","moz-extension://1234",")" + A + R"("]})");
  auto m = openManager(d.str());
  EXPECT_EQ(m->pairing().approvedList(), std::vector<std::string>{A});
  EXPECT_TRUE(m->pairing().approve(B));
  m->save();
  stateFile back;
  ASSERT_TRUE(decodeState(bdxtest::readFile(d / "valtrune-state.json"), back));
  EXPECT_EQ(back.extensionOrigins, (std::vector<std::string>{A, B}));
}

}  // namespace
