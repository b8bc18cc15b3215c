#include "internal/firewall/records.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kb::firewall {
namespace {

const std::string kExe = R"(C:\Program Files\Kitebarrow\kitebarrow.exe)";

FirewallRule allow(int protocol, int profiles, std::string app = kExe) {
  return {"r", std::move(app), "Kitebarrow", kActionAllow, protocol, profiles, true, true};
}

TEST(EvaluateFirewall, EdgeCases) {
  const std::string gone = R"(D:\old\kitebarrow.exe)";
  const std::string present = R"(D:\other\kitebarrow.exe)";
  auto block = allow(kProtoTcp, 2);
  block.action = kActionBlock;
  auto disabled_block = block;
  disabled_block.enabled = false;
  auto outbound_block = block;
  outbound_block.inbound = false;
  auto lower_group = allow(kProtoAny, kProfilesAll, gone);
  lower_group.group = "kitebarrow";
  struct Case {
    const char* what;
    std::vector<FirewallRule> rules;
    const char* status;
    const char* mode;
    const char* rule_exe;
  };
  const Case cases[] = {
      {"tcp and udp, private", {allow(kProtoTcp, 2), allow(kProtoUdp, 2)}, "ok", "private", ""},
      {"other letter case and a doubled separator",
       {allow(kProtoTcp, 2, R"(c:\program files\\KITEBARROW\kitebarrow.exe)"),
        allow(kProtoUdp, 2, "C:/Program Files/Kitebarrow/./kitebarrow.exe")},
       "ok",
       "private",
       ""},
      {"profile 4 on one", {allow(kProtoTcp, 2), allow(kProtoUdp, 4)}, "ok", "public", ""},
      {"only tcp", {allow(kProtoTcp, 2)}, "none", "", ""},
      {"any protocol, all profiles", {allow(kProtoAny, kProfilesAll)}, "ok", "public", ""},
      {"block after allows", {allow(kProtoTcp, 2), allow(kProtoUdp, 2), block}, "blocked", "", ""},
      {"block disabled or outbound", {allow(kProtoAny, 2), disabled_block, outbound_block}, "ok", "private", ""},
      {"own group for a missing path", {allow(kProtoAny, 7, gone)}, "wrongpath", "", gone.c_str()},
      {"own group for a present path", {allow(kProtoAny, 7, present)}, "none", "", ""},
      {"group in other letter case", {lower_group}, "none", "", ""},
  };
  const auto exists = [&](const std::string& p) { return p == present; };
  for (const auto& c : cases) {
    const auto st = evaluate_firewall(kExe, c.rules, exists);
    EXPECT_EQ(st.status, c.status) << c.what;
    EXPECT_EQ(st.mode, c.mode) << c.what;
    EXPECT_EQ(st.rule_exe, c.rule_exe) << c.what;
    EXPECT_EQ(st.exe, kExe) << c.what;
  }
}

TEST(ParseFirewallLines, FieldsAndSkippedLines) {
  const auto rules = parse_firewall_lines(
      "  Kb (TCP)|C:\\k\\kitebarrow.exe| 1 |6|3|True|1|Kitebarrow  \r\n"
      "seven|a|1|6|3|True|1\n"
      "nine|b|0|x|-2|FALSE|2|G|extra\n"
      "\n");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "Kb (TCP)");
  EXPECT_EQ(rules[0].app, "C:\\k\\kitebarrow.exe");
  EXPECT_EQ(rules[0].action, 1);
  EXPECT_EQ(rules[0].protocol, 6);
  EXPECT_EQ(rules[0].profiles, 3);
  EXPECT_TRUE(rules[0].enabled);
  EXPECT_TRUE(rules[0].inbound);
  EXPECT_EQ(rules[0].group, "Kitebarrow");
  EXPECT_EQ(rules[1].name, "nine");
  EXPECT_EQ(rules[1].protocol, 0);  // not a number
  EXPECT_EQ(rules[1].profiles, -2);
  EXPECT_FALSE(rules[1].enabled);
  EXPECT_FALSE(rules[1].inbound);
  EXPECT_EQ(rules[1].group, "G");
}

TEST(SamePath, Cleaning) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"(C:\A\b.exe)", "c:/a/B.EXE", true},
      {R"(C:\A\\b.exe)", R"(C:\A\b.exe)", true},
      {R"(C:\A\x\..\b.exe)", R"(C:\A\b.exe)", true},
      {R"(C:\A\.\b.exe)", R"(C:\A\b.exe)", true},
      {R"(C:\A\b.exe)", R"(C:\B\b.exe)", false},
      {R"(\..\a)", R"(\a)", true},
      {R"(..\a)", R"(a)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kb::firewall
