#include "app/flags.hpp"

#include <gtest/gtest.h>

namespace kb::app {
namespace {

using Outcome = FlagResult::Outcome;

struct FlagCase {
  std::vector<std::string> args;
  Outcome outcome;
  Flags want;  // checked only for ok
};

TEST(Flags, ParsesOneOrTwoDashesAndBothValueForms) {
  const Flags def{"/d/Kitebarrow", 0, 4001, false, false, true};
  auto with = [&](auto change) {
    Flags f = def;
    change(f);
    return f;
  };
  const std::vector<FlagCase> cases = {
      {{}, Outcome::ok, def},
      {{"-data", "/x"}, Outcome::ok, with([](Flags& f) { f.data = "/x"; })},
      {{"--data=/x=y"}, Outcome::ok, with([](Flags& f) { f.data = "/x=y"; })},
      {{"--ui-port", "8080", "-port=5000"}, Outcome::ok, with([](Flags& f) { f.ui_port = 8080, f.port = 5000; })},
      {{"-no-browser", "--no-tray"}, Outcome::ok, with([](Flags& f) { f.no_browser = f.no_tray = true; })},
      {{"-register=false"}, Outcome::ok, with([](Flags& f) { f.register_links = false; })},
      {{"-register=0", "-no-tray=T"}, Outcome::ok, with([](Flags& f) { f.register_links = false, f.no_tray = true; })},
      // A bare bool takes no next argument: "false" is the first non-flag, ending the flags.
      {{"-register", "false", "-port", "1"}, Outcome::ok, def},
      // The link is no flag; flags after it are not read.
      {{"fernhold://pair?v=2", "-no-browser"}, Outcome::ok, def},
      {{"--", "-no-browser"}, Outcome::ok, def},
      {{"-h"}, Outcome::help, def},
      {{"--help"}, Outcome::help, def},
      {{"-bogus"}, Outcome::bad, def},
      {{"-port", "abc"}, Outcome::bad, def},
      {{"-port=99999999999"}, Outcome::bad, def},
      {{"-ui-port"}, Outcome::bad, def},
      {{"-no-browser=maybe"}, Outcome::bad, def},
      {{"---data", "x"}, Outcome::bad, def},
      {{"-=x"}, Outcome::bad, def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse_flags(c.args, def.data);
    EXPECT_EQ(r.outcome, c.outcome) << r.error;
    if (c.outcome == Outcome::bad) {
      EXPECT_FALSE(r.error.empty());
    }
    if (c.outcome != Outcome::ok) continue;
    EXPECT_EQ(r.flags.data, c.want.data);
    EXPECT_EQ(r.flags.ui_port, c.want.ui_port);
    EXPECT_EQ(r.flags.port, c.want.port);
    EXPECT_EQ(r.flags.no_browser, c.want.no_browser);
    EXPECT_EQ(r.flags.no_tray, c.want.no_tray);
    EXPECT_EQ(r.flags.register_links, c.want.register_links);
  }
}

TEST(Flags, UsageNamesEveryFlagWithItsDefault) {
  const auto u = usage_text("/d/Kitebarrow");
  for (std::string_view want :
       {"-data string", "(default \"/d/Kitebarrow\")", "-ui-port int", "local web UI port on 127.0.0.1 (0 = free port)",
        "-port int", "(default 4001)", "-no-browser", "-no-tray", "-register", "(default true)"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

TEST(Flags, LastFernholdArgumentInAnyCaseIsTheLink) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"-no-browser"}, ""},
      {{"fernhold://pair?v=2&id=A"}, "fernhold://pair?v=2&id=A"},
      {{"fernhold://one", "-no-browser", "FERNHOLD://Two"}, "FERNHOLD://Two"},
      {{"--data=fernhold:x"}, ""},
      {{"-data", "FernHold:Folder"}, "FernHold:Folder"},  // flags' values count too
      {{"xfernhold://a"}, ""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(pairing_link_arg(args), want) << testing::PrintToString(args);
}

TEST(Flags, FirewallHelperPort) {
  EXPECT_EQ(firewall_helper_port({"--setup-firewall=private"}), 4001);
  EXPECT_EQ(firewall_helper_port({"--setup-firewall=private", "--port=4123"}), 4123);
  EXPECT_EQ(firewall_helper_port({"-port=9", "--port=10"}), 9);
  for (const char* bad : {"--port=", "--port=0", "--port=65536", "--port=12x", "--port=-1"}) {
    EXPECT_EQ(firewall_helper_port({"--setup-firewall=public", bad}), std::nullopt) << bad;
  }
}

TEST(Flags, FirewallHelperModeAnywhereAfterTheName) {
  EXPECT_EQ(firewall_helper_mode({"-no-browser", "--setup-firewall=private"}), "private");
  EXPECT_EQ(firewall_helper_mode({"-setup-firewall=remove", "--setup-firewall=public"}), "remove");
  EXPECT_EQ(firewall_helper_mode({"--setup-firewall="}), "");
  EXPECT_EQ(firewall_helper_mode({"--setup-firewall", "private"}), std::nullopt);
  EXPECT_EQ(firewall_helper_mode({"---setup-firewall=x"}), std::nullopt);
}

}  // namespace
}  // namespace kb::app
