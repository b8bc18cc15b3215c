#include "internal/firewall/nft_batch.hpp"

#include <gtest/gtest.h>

namespace kb::firewall {
namespace {

using util::Json;

TEST(RuleComment, NameControlsAndLength) {
  EXPECT_EQ(rule_comment("TCP", "/opt/kb/kitebarrow"), "Kitebarrow (TCP) kb - kitebarrow");
  EXPECT_EQ(rule_comment("UDP", "/a\nb\x7f/x\tz"), "Kitebarrow (UDP) ab - xz");
  EXPECT_EQ(rule_comment("TCP", "/d\xff\xfe/k"), "Kitebarrow (TCP) d - k");
  // Cut to 128 bytes, never inside a character.
  const std::string long_dir = "/" + std::string(200, 'a') + "/k";
  EXPECT_EQ(rule_comment("TCP", long_dir).size(), kMaxComment);
  const std::string wide = "/" + std::string(110, 'a') + "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4/k";
  const auto cut = rule_comment("TCP", wide);
  EXPECT_EQ(cut.size(), 127u);  // the next two-byte letter would pass the limit
}

// The commands of a batch as "verb family table chain [comment-prefix] expr-size".
std::vector<std::string> summary(const Json& batch) {
  std::vector<std::string> out;
  for (const auto& cmd : batch["nftables"]) {
    const auto first = cmd.begin();
    const std::string verb = first.key();
    const Json& body = first.value();
    if (verb == "metainfo") continue;
    const Json& r = body["rule"];
    std::string s = verb + " " + r["family"].get<std::string>() + " " + r["table"].get<std::string>() + " " +
                    r["chain"].get<std::string>();
    if (r.contains("handle")) s += " #" + std::to_string(r["handle"].get<int>());
    if (r.contains("expr")) s += " " + r["expr"][0].dump();
    out.push_back(s);
  }
  return out;
}

TEST(ChangeBatch, ModesAndFamilies) {
  const std::vector<RuleRef> old{{{"inet", "filter", "input"}, 7}, {{"ip", "t", "c"}, 9}};
  const std::vector<ChainRef> chains{{"inet", "filter", "input"}, {"ip6", "six", "in"}};
  const std::string exe = "/x/kitebarrow";

  const auto removed = change_batch(old, chains, exe, "remove", 4001);
  EXPECT_EQ(summary(removed), (std::vector<std::string>{"delete inet filter input #7", "delete ip t c #9"}));
  EXPECT_EQ(removed["nftables"][0], (Json{{"metainfo", {{"json_schema_version", 1}}}}));

  const auto pub = change_batch({}, chains, exe, "public", 4001);
  const std::string tcp = R"({"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":4001}})";
  const std::string udp = R"({"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":4001}})";
  EXPECT_EQ(summary(pub),
            (std::vector<std::string>{"insert inet filter input " + tcp, "insert inet filter input " + udp,
                                      "insert ip6 six in " + tcp, "insert ip6 six in " + udp}));
  const Json& first = pub["nftables"][1]["insert"]["rule"];
  EXPECT_EQ(first["comment"], "Kitebarrow (TCP) x - kitebarrow");
  EXPECT_EQ(first["expr"].back(), (Json{{"accept", nullptr}}));
  EXPECT_FALSE(first.contains("handle"));  // at the top of the chain

  const auto priv = change_batch({}, chains, exe, "private", 4001);
  const auto rows = summary(priv);
  ASSERT_EQ(rows.size(), 6u);  // inet: v4 and v6 for each protocol; ip6: v6 only
  const std::string v4 =
      R"({"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":{"set":[{"prefix":{"addr":"10.0.0.0","len":8}},{"prefix":{"addr":"172.16.0.0","len":12}},{"prefix":{"addr":"192.168.0.0","len":16}},{"prefix":{"addr":"169.254.0.0","len":16}}]}}})";
  const std::string v6 =
      R"({"match":{"op":"==","left":{"payload":{"protocol":"ip6","field":"saddr"}},"right":{"set":[{"prefix":{"addr":"fc00::","len":7}},{"prefix":{"addr":"fe80::","len":10}}]}}})";
  EXPECT_EQ(rows, (std::vector<std::string>{"insert inet filter input " + v4, "insert inet filter input " + v6,
                                            "insert inet filter input " + v4, "insert inet filter input " + v6,
                                            "insert ip6 six in " + v6, "insert ip6 six in " + v6}));
  EXPECT_EQ(priv["nftables"][3]["insert"]["rule"]["expr"][1].dump(), udp);
  EXPECT_TRUE(has_commands(priv));
  EXPECT_FALSE(has_commands(change_batch({}, {}, exe, "public", 4001)));
}

TEST(ChangeBatch, PathTravelsOnlyAsAJsonString) {
  const std::string exe = "/tmp/\"; flush ruleset; add rule \"/kitebarrow";
  const auto b = change_batch({}, {{"ip", "t", "c"}}, exe, "public", 4001);
  const auto comment = b["nftables"][1]["insert"]["rule"]["comment"].get<std::string>();
  EXPECT_EQ(comment, "Kitebarrow (TCP) \"; flush ruleset; add rule \" - kitebarrow");
}

}  // namespace
}  // namespace kb::firewall
