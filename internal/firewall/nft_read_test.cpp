#include "internal/firewall/nft_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kb::firewall {
namespace {

const std::string kKbExe = "/opt/kb/kitebarrow";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KB_SOURCE_DIR) + "/internal/firewall/testdata/" + name + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReadRuleset, FixtureStatus) {
  struct Case {
    const char* fixture;
    const char* status;
    const char* mode;
    std::size_t filtering;
    std::size_t ours;
  };
  const Case cases[] = {
      {"empty", "na", "", 0, 0},
      {"plain_drop", "none", "", 1, 0},       // policy drop, nothing for the port
      {"mixed", "blocked", "", 1, 1},         // a named-set drop and a reject
      {"jump_open", "ok", "public", 1, 0},    // accepts in a jumped-to chain, a final drop
      {"other_ports", "na", "", 0, 0},        // drops only for other ports
      {"two_tables", "ok", "private", 2, 2},  // private in one chain, public in the other
      {"tcp_only", "none", "", 1, 0},
  };
  for (const auto& c : cases) {
    const auto text = fixture(c.fixture);
    ASSERT_FALSE(text.empty()) << c.fixture;
    const auto rs = read_ruleset(text, kKbExe, 4001);
    ASSERT_TRUE(rs) << c.fixture << ": " << rs.error().message();
    EXPECT_EQ(rs->filtering.size(), c.filtering) << c.fixture;
    EXPECT_EQ(rs->ours.size(), c.ours) << c.fixture;
    const auto st = state_of(*rs, kKbExe);
    EXPECT_EQ(st.status, c.status) << c.fixture;
    EXPECT_EQ(st.mode, c.mode) << c.fixture;
    EXPECT_EQ(st.exe, kKbExe) << c.fixture;
  }
}

TEST(ReadRuleset, MixedFixtureRecords) {
  const auto rs = read_ruleset(fixture("mixed"), kKbExe, 4001);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->filtering.size(), 1u);
  EXPECT_EQ(rs->filtering[0].chain, (ChainRef{"inet", "filter", "input"}));
  struct Want {
    int action, protocol, profiles;
    const char* group;
  };
  const Want want[] = {
      {kActionAllow, kProtoTcp, kProfilesPublic, "Kitebarrow"},  // value, our comment
      {kActionAllow, kProtoUdp, kProfilesPrivate, ""},           // range, source limit
      {kActionBlock, kProtoAny, kProfilesPublic, ""},            // th, named set
      {kActionBlock, kProtoTcp, kProfilesPublic, ""},            // anonymous set, reject
      {kActionAllow, kProtoUdp, kProfilesPrivate, ""},           // in the jumped-to chain
  };
  const auto& got = rs->filtering[0].rules;
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].action, want[i].action) << i;
    EXPECT_EQ(got[i].protocol, want[i].protocol) << i;
    EXPECT_EQ(got[i].profiles, want[i].profiles) << i;
    EXPECT_EQ(got[i].group, want[i].group) << i;
    EXPECT_EQ(got[i].app, kKbExe) << i;
    EXPECT_TRUE(got[i].enabled && got[i].inbound) << i;
  }
  EXPECT_EQ(got[0].name, "Kitebarrow (TCP) bin - kitebarrow");
  ASSERT_EQ(rs->ours.size(), 1u);
  EXPECT_EQ(rs->ours[0].chain, (ChainRef{"inet", "filter", "input"}));
  EXPECT_GT(rs->ours[0].handle, 0);
}

TEST(ReadRuleset, OtherPortSeesNoRecords) {
  // Port 5000 is in the named set only: the set's drop blocks it, the rest passes it by.
  const auto rs = read_ruleset(fixture("mixed"), kKbExe, 5000);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->filtering.size(), 1u);
  ASSERT_EQ(rs->filtering[0].rules.size(), 1u);
  EXPECT_EQ(rs->filtering[0].rules[0].action, kActionBlock);
  const auto none = read_ruleset(fixture("jump_open"), kKbExe, 4002);
  ASSERT_TRUE(none);
  EXPECT_EQ(state_of(*none, kKbExe).status, "none");
}

TEST(ReadRuleset, NotAListing) {
  for (const char* text : {"", "Error: Could not process rule", "[1,2]", R"({"nftables": 3})"}) {
    EXPECT_FALSE(read_ruleset(text, kKbExe, 4001)) << text;
  }
}

}  // namespace
}  // namespace kb::firewall
