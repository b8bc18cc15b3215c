// The dial strategy's pieces, "known_hosts.json" and the relay limit.
#include <gtest/gtest.h>

#include "internal/node/errors.hpp"
#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/testing/temp_dir.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/testing/values.hpp"

namespace kb::node {
namespace {

using p2p::testing::ma;
namespace fs = std::filesystem;

p2p::PeerId new_peer() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()); }

p2p::ConnectionInfo conn(const p2p::PeerId& peer, std::string_view remote, bool limited) {
  p2p::ConnectionInfo c;
  c.peer = peer;
  c.remote_addr = ma(std::string(remote));
  c.limited = limited;
  return c;
}

TEST(DialPieces, Addresses) {
  const auto relay = new_peer().to_base58();
  const auto circuit = ma("/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit");
  const auto direct = ma("/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(dedupe_addrs({direct, {}, circuit, direct}), (std::vector{direct, circuit}));
  EXPECT_EQ(filter_addrs({direct, circuit}, false), (std::vector{direct, circuit}));
  EXPECT_EQ(filter_addrs({direct, circuit}, true), (std::vector{circuit}));
  EXPECT_EQ(relay_id_of_circuit(circuit), relay);
  EXPECT_EQ(relay_id_of_circuit(direct), "");
  EXPECT_EQ(first_line("  one  \ntwo"), "one");
  EXPECT_EQ(first_line("  untouched "), "  untouched ");
}

TEST(DialPieces, Connections) {
  const auto peer = new_peer();
  const std::string circuit = "/ip4/1.2.3.4/tcp/4001/p2p/" + new_peer().to_base58() + "/p2p-circuit";
  const auto relayed_free = conn(peer, circuit, false);
  const auto relayed_limited = conn(peer, circuit, true);
  const auto direct_limited = conn(peer, "/ip4/10.0.0.1/tcp/4001", true);
  const auto quic6 = conn(peer, "/ip6/::1/udp/4001/quic-v1", false);

  EXPECT_FALSE(only_relayed({}));
  EXPECT_TRUE(only_relayed({relayed_free, relayed_limited}));
  EXPECT_FALSE(only_relayed({relayed_free, quic6}));
  EXPECT_EQ(best_conn({relayed_free, direct_limited})->remote_addr, direct_limited.remote_addr);
  EXPECT_FALSE(best_conn({}));
  EXPECT_EQ(conn_desc(std::nullopt), "none");
  EXPECT_EQ(conn_desc(relayed_limited), "relayed,limited " + circuit);
  EXPECT_EQ(conn_desc(quic6), "direct /ip6/::1/udp/4001/quic-v1");
  EXPECT_EQ(conn_kinds({relayed_free, direct_limited, quic6}), "relay,tcp,ipv6/quic");
  EXPECT_EQ(conn_path({relayed_limited, relayed_free}), "relayed (limited)");
  EXPECT_EQ(conn_path({relayed_free, relayed_limited}), "relayed");
  EXPECT_EQ(conn_path({relayed_free, direct_limited, quic6}), "direct tcp+ipv6/quic");
  EXPECT_EQ(conn_path({}), "");
}

TEST(RelayLimit, OnlyPublicLimitedRelaysAreRefused) {
  const auto peer = new_peer();
  const auto public_relay = new_peer().to_base58(), own_relay = new_peer().to_base58(), hinted = new_peer().to_base58(),
             known = new_peer().to_base58();
  auto via = [&](const std::string& relay, bool limited) {
    return conn(peer, "/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit", limited);
  };
  note_hint_relays(peer, {ma("/ip4/5.6.7.8/tcp/1/p2p/" + hinted + "/p2p-circuit")});
  set_known_relays(peer.to_base58(), {known});
  const std::vector<std::string> statics{own_relay};

  EXPECT_TRUE(check_relay_limit(via(public_relay, true), 98304, statics));
  auto refused = check_relay_limit(via(public_relay, true), 98305, statics);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRelayLimited));
  EXPECT_EQ(refused.error().message(),
            "relay_limited: file too large for a public relay connection (98305 bytes, limit about 96 KiB): needs a "
            "direct connection or your own relay");
  for (const auto& own : {own_relay, hinted, known}) EXPECT_TRUE(check_relay_limit(via(own, true), 1 << 30, statics));
  EXPECT_TRUE(check_relay_limit(via(public_relay, false), 1 << 30, statics)) << "an unlimited relay has no limit";
}

class KnownHosts : public testing::TempDir {};

TEST_F(KnownHosts, FileRoundTrip) {
  std::vector<KnownHost> rows;
  for (int i = 0; i < 70; ++i) {
    rows.push_back({.id = "peer" + std::to_string(i), .addrs = {}, .relays = {}, .updated = 1000 + i});
  }
  rows[69].addrs = {"/ip4/1.2.3.4/tcp/1"};
  rows[69].relays = {"relayA"};
  const std::string text = encode_known(rows);
  EXPECT_TRUE(
      text.starts_with("[\n  {\n    \"id\": \"peer69\",\n    \"addrs\": [\n      \"/ip4/1.2.3.4/tcp/1\"\n    ],\n"
                       "    \"relays\": [\n      \"relayA\"\n    ],\n    \"updated\": 1069\n  },\n"
                       "  {\n    \"id\": \"peer68\",\n    \"addrs\": null,\n    \"updated\": 1068\n  },"))
      << text;
  ASSERT_TRUE(util::write_file(dir / "known_hosts.json", text));
  const auto back = load_known(dir);
  EXPECT_EQ(back.size(), 64u) << "the oldest rows are pushed out";
  EXPECT_FALSE(back.contains("peer5"));
  EXPECT_EQ(back.at("peer69").relays, std::vector<std::string>{"relayA"});

  ASSERT_TRUE(util::write_file(dir / "known_hosts.json", "{not json"));
  EXPECT_TRUE(load_known(dir).empty());
  EXPECT_TRUE(fs::exists(dir / "known_hosts.json.bad")) << "a damaged file is kept aside";
}

}  // namespace
}  // namespace kb::node
