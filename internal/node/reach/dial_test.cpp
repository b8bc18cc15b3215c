// The dial strategy's pieces, "known_hosts.json", the relay limit, and reaching a home
// through its saved row or a DHT.
#include <gtest/gtest.h>

#include "internal/node/errors.hpp"
#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/testing/manual_clock.hpp"
#include "internal/node/testing/two_nodes.hpp"
#include "internal/node/wire/text.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using testing::TwoNodes;

p2p::Multiaddr ma(std::string_view text) {
  auto a = p2p::Multiaddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : p2p::Multiaddr{};
}

p2p::PeerId new_peer() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()); }

p2p::ConnectionInfo conn(const p2p::PeerId& peer, std::string_view remote, bool limited) {
  p2p::ConnectionInfo c;
  c.peer = peer;
  c.remote_addr = ma(remote);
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

class Reaching : public TwoNodes {};

// A home reached once with its address is found again through its saved row.
TEST_F(Reaching, SavedRowServesTheNextCall) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  ASSERT_TRUE(await(visitor->send_message(home->peer_id(), loopback(*home), "first")));

  auto rows = load_known(dir / "visitor");
  ASSERT_TRUE(rows.contains(home->peer_id().to_base58()));
  const auto& row = rows.at(home->peer_id().to_base58());
  ASSERT_FALSE(row.addrs.empty());
  EXPECT_EQ(row.addrs[0].rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << "the connection's address comes first";
  for (const auto& a : row.addrs) {
    if (a.find("127.0.0.1") != std::string::npos) EXPECT_EQ(a, loopback(*home)[0].to_string());
  }
  EXPECT_GT(row.updated, 0);

  auto host = *visitor->dial_host();
  host->close_peer(home->peer_id());
  ASSERT_TRUE(wait_until([&] { return host->connectedness(home->peer_id()) == p2p::Connectedness::NotConnected; }));
  auto again = await(visitor->send_message_to_peer(" " + home->peer_id().to_base58() + " ", "by id"));
  ASSERT_TRUE(again) << again.error().message();
  const auto last = events("visitor").with_key("ev.connected").back().text;
  EXPECT_NE(last.find("(saved-addrs)"), std::string::npos) << last;
}

TEST_F(Reaching, NothingKnown) {
  auto visitor = make("visitor");
  auto home = make("home");
  auto r = await(visitor->send_message(home->peer_id(), {}, "hello?"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectFailed));
  EXPECT_EQ(r.error().message(), "connect failed: no known address for " + home->peer_id().to_base58());
  EXPECT_EQ(events("visitor").with_key("ev.sendmsgfail").size(), 1u);
}

// Bootstrap peers that refuse leave the routing table empty: with nobody to ask, the DHT
// step fails as soon as the addresses have, and no lookup round waits for the next.
TEST_F(Reaching, UnreachableBootstrapPeersEndTheDhtStepAtOnce) {
  auto refusing = [] { return ma("/ip4/127.0.0.1/tcp/" + std::to_string(testing::free_port())); };
  auto clock = std::make_shared<testing::ManualClock>(ioc_.get_executor());
  Options o;
  o.bootstrap = std::vector<p2p::PeerAddrs>{{new_peer(), {refusing()}}, {new_peer(), {refusing()}}};
  o.wan_clock = clock;
  auto visitor = make("visitor", o);
  ASSERT_TRUE(visitor->dial_host());
  clock->wait_for_waits(1);  // the direct-path watch, which waits on the clock for good
  // The bootstrap has ended with both refusals, so the call does not wait for it either.
  ASSERT_TRUE(wait_event("visitor", "[WAN] DHT bootstrap 0/2 peers"));
  const auto waits = clock->waits_begun();

  auto r = await(visitor->send_message(new_peer(), {refusing()}, "anyone home?"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectFailed));
  const std::string& text = r.error().message();
  EXPECT_TRUE(text.starts_with("connect failed: saved/hint addrs: ")) << text;
  EXPECT_TRUE(text.ends_with("; dht: not found in DHT")) << text;
  EXPECT_EQ(clock->waits_begun(), waits) << "a lookup round waited for the next one";
}

// The DHT step, through a routing that knows the home's address.
struct FakeRouting final : PeerRouting {
  Task<void> wait_bootstrap(p2p::Host&, Clock::duration) override { co_return; }
  bool has_peers(p2p::Host&) override { return true; }
  Task<Result<PeerAddrInfo>> find_peer(p2p::Host&, p2p::PeerId peer) override {
    ++asked;
    if (peer != record.id) co_return fail("not found");
    co_return record;
  }
  Task<Result<std::vector<PeerAddrInfo>>> find_providers(p2p::Host&, p2p::Cid key) override {
    keys.push_back(key);
    co_return std::vector<PeerAddrInfo>{};
  }
  PeerAddrInfo record;
  std::atomic<int> asked{0};
  std::vector<p2p::Cid> keys;
};

TEST_F(Reaching, FoundThroughTheDht) {
  auto routing = std::make_shared<FakeRouting>();
  Options o;
  o.routing = routing;
  auto visitor = make("visitor", o);
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  routing->record = {home->peer_id(), loopback(*home)};

  auto r = await(visitor->send_message(home->peer_id(), {}, "found you"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(events("visitor").with_key("ev.connected").back().text.find("(dht-findpeer)"), std::string::npos);
  const auto found = events("visitor").with_text("[DIAL] found ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "[DIAL] found " + short_id(home->peer_id()) + " via dht-findpeer (1 addrs)");
  const std::string key = "fernhold/host/v1/" + home->peer_id().to_base58();
  const auto want = p2p::Multihash::sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  for (const auto& k : routing->keys) EXPECT_EQ(k.hash, want);
}

}  // namespace
}  // namespace kb::node
