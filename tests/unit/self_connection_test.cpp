// Which connections of the program's own requests are refused.
#include <gtest/gtest.h>

#include "platform/self_connection.h"

namespace {

using namespace bdx::platform;

TEST(SelfConnection, AddressClasses) {
  struct Row {
    const char* text;
    bool loopback, linkLocal, loopbackHost;
  };
  for (const Row& r : std::initializer_list<Row>{
           {"127.0.0.1", true, false, true},
           {"127.255.3.4", true, false, true},
           {"0.0.0.0", true, false, true},
           {"::1", true, false, true},
           {"[::1]", true, false, true},
           {"::", true, false, true},
           {"::ffff:127.0.0.1", true, false, true},
           {"::ffff:7f00:1", true, false, true},
           {"169.254.169.254", false, true, false},
           {"fe80::1%eth0", false, true, false},
           {"febf::1", false, true, false},
           {"fec0::1", false, false, false},
           {"10.0.0.1", false, false, false},
           {"128.0.0.1", false, false, false},
           {"2001:db8::1", false, false, false},
           {"::2", false, false, false},
           {"localhost", false, false, true},
           {"LocalHost.", false, false, true},
           {"api.localhost", false, false, true},
           {"notlocalhost", false, false, false},
           {"127.0.0.1.example", false, false, false},
           {"", false, false, false},
       }) {
    EXPECT_EQ(isLoopbackAddress(r.text), r.loopback) << r.text;
    EXPECT_EQ(isLinkLocalAddress(r.text), r.linkLocal) << r.text;
    EXPECT_EQ(isLoopbackHost(r.text), r.loopbackHost) << r.text;
  }
}

TEST(SelfConnection, Refusals) {
  setOwnListenerPort(18080);
  struct Row {
    ConnectionStep step;
    const char* refusal;  // null: allowed
  };
  for (const Row& r : std::initializer_list<Row>{
           // The own listener: whatever led there, by address or by name.
           {{"127.0.0.1", 18080}, kOwnListenerRefused},
           {{"::1", 18080}, kOwnListenerRefused},
           {{"localhost", 18080, true}, kOwnListenerRefused},
           {{"127.0.0.1", 18080, false, true, true}, kOwnListenerRefused},
           {{"10.1.2.3", 18080}, nullptr},
           {{"127.0.0.1", 8080}, nullptr},
           {{"example.com", 18080, true}, nullptr},
           // Redirects: from outside to this machine or its link, refused;
           // within this machine, and out again, allowed.
           {{"127.0.0.1", 8080, false, true, false}, kRedirectToLocalRefused},
           {{"169.254.169.254", 80, false, true, false}, kRedirectToLocalRefused},
           {{"fe80::1", 80, false, true, false}, kRedirectToLocalRefused},
           {{"localhost", 80, true, true, false}, kRedirectToLocalRefused},
           {{"127.0.0.1", 8080, false, true, true}, nullptr},
           {{"10.1.2.3", 80, false, true, false}, nullptr},
           {{"93.184.216.34", 80, false, true, true}, nullptr},
           {{"127.0.0.1", 8080, false, false, false}, nullptr},
       }) {
    auto got = connectionRefusal(r.step);
    if (r.refusal) EXPECT_EQ(got.value_or("(allowed)"), r.refusal) << r.step.address << ":" << r.step.port;
    else EXPECT_FALSE(got) << r.step.address << ":" << r.step.port << " " << *got;
  }
  setOwnListenerPort(0);
  EXPECT_FALSE(connectionRefusal({"127.0.0.1", 18080}));
}

}  // namespace
