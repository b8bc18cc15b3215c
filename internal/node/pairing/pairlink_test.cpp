#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/testing/peer_ids.hpp"

#include <gtest/gtest.h>

namespace kb::node {
namespace {

using testing::peer;

const std::string kHome = peer(1), kRelay = peer(2), kOther = peer(3);

std::string link(std::string_view query) { return "fernhold://pair?v=2&id=" + kHome + std::string(query); }

TEST(QueryEscape, Table) {
  const struct {
    std::string_view in, want;
  } rows[] = {
      {"azAZ09-_.~", "azAZ09-_.~"}, {"a b", "a+b"},         {"/ip4/1.2.3.4", "%2Fip4%2F1.2.3.4"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"}, {"\xc3\xa9", "%C3%A9"}, {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(query_escape(row.in), row.want) << row.in;
}

TEST(BuildPairURIv2, ExactText) {
  const std::vector<std::string> relays{"/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay, "/dns4/r.example/tcp/1/p2p/" + kOther,
                                        "third"};
  const std::vector<std::string> addrs{"/ip4/192.168.1.5/tcp/4001/p2p/" + kHome,
                                       "/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay + "/p2p-circuit/p2p/" + kHome,
                                       "/ip6/::1/udp/4001/quic-v1"};
  EXPECT_EQ(build_pair_uri_v2(kHome, "abc2", addrs, relays),
            "fernhold://pair?v=2&id=" + kHome + "&t=abc2" + "&r=%2Fip4%2F5.6.7.8%2Ftcp%2F4001%2Fp2p%2F" + kRelay +
                "&r=%2Fdns4%2Fr.example%2Ftcp%2F1%2Fp2p%2F" + kOther + "&a=%2Fip4%2F192.168.1.5%2Ftcp%2F4001" +
                "&a=%2Fip6%2F%3A%3A1%2Fudp%2F4001%2Fquic-v1");
  EXPECT_EQ(build_pair_uri_v2(kHome, "", {}, {}), "fernhold://pair?v=2&id=" + kHome);
}

TEST(BuildPairURIv2, SixteenDirectAddressesAtMost) {
  std::vector<std::string> addrs;
  for (int i = 0; i < 20; ++i) {
    if (i % 3 == 0) addrs.push_back("/ip4/5.6.7.8/tcp/1/p2p/" + kRelay + "/p2p-circuit");
    addrs.push_back("/ip4/10.0.0." + std::to_string(i) + "/tcp/4001");
  }
  const std::string l = build_pair_uri_v2(kHome, "c", addrs, {});
  std::size_t count = 0;
  for (auto at = l.find("&a="); at != std::string::npos; at = l.find("&a=", at + 1)) ++count;
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(l.find("circuit"), std::string::npos);
  EXPECT_NE(l.find("10.0.0.15%2F"), std::string::npos);
  EXPECT_EQ(l.find("10.0.0.16%2F"), std::string::npos);
}

TEST(PairLink, RoundTrip) {
  const std::vector<std::string> relays{"/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay,
                                        "/ip6/2001:db8::1/tcp/4001/p2p/" + kOther, "/ip4/9.9.9.9/tcp/1/p2p/" + kOther};
  const std::vector<std::string> addrs{"/ip4/192.168.1.5/tcp/4001/p2p/" + kHome, "/ip6/fe80::1/udp/4001/quic-v1"};
  auto got = parse_pair_input(build_pair_uri_v2(kHome, "abcdefghijklmnopqrstuvwxyz234567", addrs, relays));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, kHome);
  EXPECT_EQ(got->code, "abcdefghijklmnopqrstuvwxyz234567");
  EXPECT_EQ(got->addrs, (std::vector<std::string>{relays[0] + "/p2p-circuit", relays[1] + "/p2p-circuit",
                                                  "/ip4/192.168.1.5/tcp/4001", "/ip6/fe80::1/udp/4001/quic-v1"}));

  auto no_code = parse_pair_input(build_pair_uri_v2(kHome, "", addrs, {}));
  ASSERT_TRUE(no_code);
  EXPECT_EQ(no_code->code, "");
}

TEST(PairLink, AcceptedForms) {
  const struct {
    std::string in;
    std::string code;
  } rows[] = {
      {"  " + link("&t=abc") + "\n", "abc"},
      {"FERNHOLD://pair?id=" + kHome + "&t=abc", "abc"},
      {"Fernhold:pair?id=" + kHome + "&t=abc", "abc"},  // the opaque form
      {link("&t=ABC"), "abc"},
      {link("&t=+abc%20"), "abc"},
      {link("&t=" + std::string(64, 'a')), std::string(64, 'a')},
      {link("&t="), ""},
      {link("&t=first&t=second"), "first"},
      {link("&t=abc#fragment"), "abc"},
      {link("&t=abc&x=%zz"), "abc"},            // a bad pair elsewhere is passed over
      {link("&t=%4a%4A"), "jj"},                // escapes in either letter case
      {link("&t=ab%2Bcd"), "ab+cd"},            // an escaped plus is no blank
      {link("&t=\xc3\xa9[x]"), "\xc3\xa9[x]"},  // bytes a URL should escape, taken as they are
      {link("&t"), ""},
      {link("&=x&&t=abc"), "abc"},
      {link("&T=abc"), ""},           // keys in lower case only
      {link("&t=%zz&t=abc"), "abc"},  // a bad pair does not count as the first value
      {link("&t=abc%"), ""},
      {link("&t=ab%2"), ""},
      {link("&t=abc;x"), ""},  // a pair holding ";" is passed over
      {"fernhold://pair?id=" + kHome + "&id=notapeer", ""},
      {"fernhold://p%61ir?id=" + kHome, ""},  // the host is read decoded
      {"fernhold://user:pw@pair:4001/x?id=" + kHome, ""},
      {"fernhold://a@b@pair?id=" + kHome, ""},  // the last "@" ends the user part
      {"fernhold://pair:?id=" + kHome, ""},
      {"fernhold:pair%zz?id=" + kHome, ""},  // the opaque form is not decoded
  };
  for (const auto& row : rows) {
    auto got = parse_pair_input(row.in);
    ASSERT_TRUE(got) << row.in << ": " << got.error().message();
    EXPECT_EQ(got->id, kHome) << row.in;
    EXPECT_EQ(got->code, row.code) << row.in;
  }
}

TEST(PairLink, Refusals) {
  const std::string secret = "verysecretcode";
  const struct {
    std::string in;
    std::string error;  // the text, or its beginning when it ends with "…"
  } rows[] = {
      {"", "empty pairing link"},
      {" \t\n", "empty pairing link"},
      {"fernhold://other?id=" + kHome, "not a fernhold://pair link"},
      {"fernhold://PAIR?id=" + kHome, "not a fernhold://pair link"},
      {"fernhold:", "not a fernhold://pair link"},
      {"fernhold://pair?v=2&t=abc", "invalid peer id: …"},
      {"fernhold://pair?v=2&id=notapeer&t=abc", "invalid peer id: …"},
      {link("&t=" + std::string(65, 'a')), "invalid code"},
      {link("&t=ab+cd"), "invalid code"},
      {link("&t=ab%09cd"), "invalid code"},
      {link("&t=ab%0Acd"), "invalid code"},
      {link("&t=" + secret + "\x01"), "invalid pairing link: invalid control character in URL"},
      {"fernhold://pa%zzir?t=" + secret, "invalid pairing link: …"},
      {"fernhold://pair?id=notapeer&id=" + kHome, "invalid peer id: …"},  // the first value counts
      {"fernhold://pair?id=&t=abc", "invalid peer id: …"},
      {"fernhold://pair?id=" + kHome + "%zz", "invalid peer id: …"},
      {link("&t=ab cd"), "invalid code"},
      {link("&t=ab%20cd"), "invalid code"},
      {"fernhold://pair:x?t=" + secret, "invalid pairing link: invalid port after host"},
      {"fernhold://pair/a%zz?t=" + secret, "invalid pairing link: invalid URL escape in path"},
      {"fernhold://pair:1:2?id=" + kHome, "not a fernhold://pair link"},
      {"fernhold://pa ir?id=" + kHome, "not a fernhold://pair link"},
      {"fernhold:///pair?id=" + kHome, "not a fernhold://pair link"},
      {"fernhold:/pair?id=" + kHome, "not a fernhold://pair link"},
  };
  for (const auto& row : rows) {
    auto got = parse_pair_input(row.in);
    ASSERT_FALSE(got) << row.in;
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.find("invalid peer id: invalid peer id"), std::string::npos) << row.in << ": " << msg;
    if (row.error.ends_with("…")) {
      EXPECT_TRUE(msg.starts_with(row.error.substr(0, row.error.size() - 3))) << row.in << ": " << msg;
    } else {
      EXPECT_EQ(msg, row.error) << row.in;
    }
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

TEST(PairLink, RelaysAndAddresses) {
  const std::string good = "/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay;
  auto parse = [](const std::string& q) {
    auto got = parse_pair_input(link(q));
    EXPECT_TRUE(got) << q;
    return got ? got->addrs : std::vector<std::string>{};
  };
  // Only the first two relay values count, usable or not.
  EXPECT_EQ(parse("&r=garbage&r=%2Fip4%2F1.2.3.4%2Ftcp%2F1&r=" + query_escape(good)), std::vector<std::string>{});
  // A relay naming the home itself is dropped.
  EXPECT_EQ(parse("&r=" + query_escape("/ip4/1.1.1.1/tcp/1/p2p/" + kHome) + "&r=" + query_escape(good)),
            std::vector<std::string>{good + "/p2p-circuit"});
  // Addresses: cut at "/p2p/", only ip4 and ip6, malformed ones passed over.
  EXPECT_EQ(parse("&a=" + query_escape("/ip4/10.0.0.1/tcp/4001/p2p/" + kHome) +
                  "&a=" + query_escape("/dns4/h.example/tcp/1") + "&a=" + query_escape("/ip4/300.0.0.1/tcp/1") +
                  "&a=" + query_escape(" /ip6/::1/tcp/2 ")),
            (std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001", "/ip6/::1/tcp/2"}));
  // Escapes in either letter case; "+" is a blank, trimmed away.
  EXPECT_EQ(parse("&a=%2fip4%2f10.0.0.1%2Ftcp%2f1&a=+%2Fip4%2F10.0.0.2%2Ftcp%2F1+"),
            (std::vector<std::string>{"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1"}));
  // Relays and addresses together stop at 16.
  std::string q = "&r=" + query_escape(good) + "&r=" + query_escape("/ip4/5.6.7.9/tcp/4001/p2p/" + kOther);
  for (int i = 0; i < 20; ++i) q += "&a=" + query_escape("/ip4/10.0.0." + std::to_string(i) + "/tcp/1");
  const auto capped = parse(q);
  ASSERT_EQ(capped.size(), 16u);
  EXPECT_EQ(capped[1], "/ip4/5.6.7.9/tcp/4001/p2p/" + kOther + "/p2p-circuit");
  EXPECT_EQ(capped[15], "/ip4/10.0.0.13/tcp/1");
}

TEST(PastedAddresses, Table) {
  const std::string a1 = "/ip4/192.168.1.5/tcp/4001/p2p/" + kHome;
  const std::string circuit = "/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay + "/p2p-circuit/p2p/" + kHome;
  const struct {
    std::string in;
    std::vector<std::string> addrs;
    std::string error;
  } rows[] = {
      {a1, {"/ip4/192.168.1.5/tcp/4001"}, ""},
      {a1 + ",\n" + circuit + "\t/p2p/" + kHome,
       {"/ip4/192.168.1.5/tcp/4001", "/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay + "/p2p-circuit"},
       ""},
      {"/p2p/" + kHome, {}, ""},
      {a1 + " /ip4/1.2.3.4/tcp/1/p2p/" + kOther, {}, "addresses point to 2 different peers"},
      {",", {}, "addresses point to 0 different peers"},
      {"/ip4/1.2.3.4/tcp/1", {}, "address must end with /p2p/PEER_ID: invalid p2p multiaddr"},
      {a1 + " nonsense", {}, "invalid address \"nonsense\": …"},
  };
  for (const auto& row : rows) {
    auto got = parse_pair_input(row.in);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.in << ": " << got.error().message();
      EXPECT_EQ(got->id, kHome);
      EXPECT_EQ(got->code, "");
      EXPECT_EQ(got->addrs, row.addrs) << row.in;
    } else if (row.error.ends_with("…")) {
      ASSERT_FALSE(got) << row.in;
      EXPECT_TRUE(got.error().message().starts_with(row.error.substr(0, row.error.size() - 3)))
          << got.error().message();
    } else {
      ASSERT_FALSE(got) << row.in;
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

TEST(RelayParams, Table) {
  const std::string r1 = "/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay, r2 = "/ip4/5.6.7.9/tcp/4001/p2p/" + kOther;
  EXPECT_EQ(relay_params({}), std::vector<std::string>{});
  EXPECT_EQ(relay_params({r1, r1 + "/p2p-circuit", r2, "/ip4/1.1.1.1/tcp/1/p2p/" + kHome}),
            (std::vector<std::string>{r1, r2}));
  EXPECT_EQ(relay_params({r2 + "/p2p-circuit"}), std::vector<std::string>{r2});
}

TEST(AddrInfo, CutsAndDrops) {
  const std::string circuit = "/ip4/5.6.7.8/tcp/4001/p2p/" + kRelay + "/p2p-circuit";
  auto got = addr_info(kHome, {"/ip4/10.0.0.1/tcp/4001/p2p/" + kHome, circuit, "junk", "/ip6/::1/udp/1/quic-v1"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id.to_base58(), kHome);
  std::vector<std::string> texts;
  for (const auto& a : got->addrs) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001", circuit, "/ip6/::1/udp/1/quic-v1"}));
  EXPECT_FALSE(addr_info("nope", {"/ip4/10.0.0.1/tcp/1"}));
}

}  // namespace
}  // namespace kb::node
