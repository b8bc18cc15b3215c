// Reaching a home through its saved row or a DHT.
#include <gtest/gtest.h>

#include "internal/node/errors.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/testing/manual_clock.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/testing/values.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

using p2p::testing::ma;
using p2p::testing::random_peer;
using testing::TwoNodes;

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
  o.bootstrap = std::vector<p2p::PeerAddrs>{{random_peer(), {refusing()}}, {random_peer(), {refusing()}}};
  o.wan_clock = clock;
  auto visitor = make("visitor", o);
  ASSERT_TRUE(visitor->dial_host());
  clock->wait_for_waits(1);  // the direct-path watch, which waits on the clock for good
  // The bootstrap has ended with both refusals, so the call does not wait for it either.
  ASSERT_TRUE(wait_event("visitor", "[WAN] DHT bootstrap 0/2 peers"));
  const auto waits = clock->waits_begun();

  auto r = await(visitor->send_message(random_peer(), {refusing()}, "anyone home?"));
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
