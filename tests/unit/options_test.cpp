// The command line: dash forms, values, where parsing stops, and the errors.
#include <gtest/gtest.h>

#include "app/options.h"

using namespace bdx;

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string dir;
    bool version, tray;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, 18080, "", false, false, {}},
      {{"-port=1"}, 1, "", false, false, {}},
      {{"-port", "18090"}, 18090, "", false, false, {}},
      {{"--port", "7", "--tray"}, 7, "", false, true, {}},
      {{"-dir", "/x y", "-version"}, 18080, "/x y", true, false, {}},
      {{"-tray=false", "--version=true"}, 18080, "", true, false, {}},
      {{"-tray", "magnet:?xt=1", "-port", "5"}, 18080, "", false, true, {"magnet:?xt=1", "-port", "5"}},
      {{"--", "-port", "5"}, 18080, "", false, false, {"-port", "5"}},
      {{"-", "x"}, 18080, "", false, false, {"-", "x"}},
      {{"-port=0x10"}, 16, "", false, false, {}},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = parseOptions(c.args, o);
    ASSERT_EQ(r.kind, ParseOutcome::Kind::Run) << r.message;
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.dir, c.dir);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.tray, c.tray);
    EXPECT_EQ(o.rest, c.rest);
  }
}

TEST(Options, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {{"-h"}, ParseOutcome::Kind::Help, ""},
      {{"--help"}, ParseOutcome::Kind::Help, ""},
      {{"-nope"}, ParseOutcome::Kind::Error, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, ParseOutcome::Kind::Error, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, ParseOutcome::Kind::Error, "flag needs an argument: -port"},
      {{"-tray=maybe"}, ParseOutcome::Kind::Error, "invalid boolean value \"maybe\" for -tray: parse error"},
      {{"---port=1"}, ParseOutcome::Kind::Error, "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = parseOptions(c.args, o);
    EXPECT_EQ(r.kind, c.kind) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_NE(usageText("brindlex").find("listen port (default 18080)"), std::string::npos);
}
