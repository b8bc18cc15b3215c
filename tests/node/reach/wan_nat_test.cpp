// A home behind a NAT of its own, with nothing but its relay on the public side, reached
// by a visitor behind another NAT that knows only the home's circuit address: the
// message goes through the relay, then the connection becomes direct by a hole punch.
//
//   home 10.0.1.2 -- 10.0.1.1 [nata] 203.0.113.1 -- 203.0.113.254 [pub] 198.51.100.254
//                                                   -- 198.51.100.1 [natb] 10.0.2.1 -- 10.0.2.2 visitor
//   relay 192.0.2.10 -- 192.0.2.1 [pub]
//
// The relay has one address that both sides reach: a host on two networks would answer
// QUIC from the address of the way back, which a NAT does not take for the flow it opened.
// The NATs masquerade their LAN behind the WAN address and drop every new inbound flow.
#include <gtest/gtest.h>

#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/testing/manual_clock.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/testing/netns.hpp"
#include "internal/p2p/testing/relay.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using p2p::netns_testing::NetNs;

class WanNat : public testing::TwoNodes {
 protected:
  void SetUp() override {
    if (auto why = p2p::netns_testing::unavailable(); !why.empty()) KB_SKIP_OR_FAIL(why);
    if (p2p::netns_testing::run_cmd({"nft", "--version"}, true) != 0) KB_SKIP_OR_FAIL("needs nft (nftables)");
    TwoNodes::SetUp();
    for (auto* name : {"home", "nata", "pub", "natb", "visitor", "relay"}) {
      ns_[name] = std::make_unique<NetNs>(name);
      ASSERT_EQ(ns_[name]->error(), "");
    }
    auto& home = *ns_["home"];
    auto& nata = *ns_["nata"];
    auto& pub = *ns_["pub"];
    auto& natb = *ns_["natb"];
    auto& visitor = *ns_["visitor"];
    auto& relay = *ns_["relay"];
    using p2p::netns_testing::default_route;
    using p2p::netns_testing::link;
    ASSERT_TRUE(link(home, "eth0", "10.0.1.2/24", nata, "lan0", "10.0.1.1/24"));
    ASSERT_TRUE(link(nata, "wan0", "203.0.113.1/24", pub, "pa0", "203.0.113.254/24"));
    ASSERT_TRUE(link(natb, "wan0", "198.51.100.1/24", pub, "pb0", "198.51.100.254/24"));
    ASSERT_TRUE(link(visitor, "eth0", "10.0.2.2/24", natb, "lan0", "10.0.2.1/24"));
    ASSERT_TRUE(link(relay, "eth0", "192.0.2.10/24", pub, "pr0", "192.0.2.1/24"));
    ASSERT_TRUE(default_route(relay, "192.0.2.1"));
    ASSERT_TRUE(default_route(home, "10.0.1.1") && default_route(visitor, "10.0.2.1"));
    ASSERT_TRUE(default_route(nata, "203.0.113.254") && default_route(natb, "198.51.100.254"));
    for (auto* r : {&nata, &natb, &pub}) ASSERT_TRUE(r->forward());
    ASSERT_EQ(nata.nft(p2p::netns_testing::kHomeNatRules), 0);
    ASSERT_EQ(natb.nft(p2p::netns_testing::kHomeNatRules), 0);
  }

  void TearDown() override {
    if (ns_.empty()) return;  // never set up
    TwoNodes::TearDown();
    if (relay_) {
      ns_["relay"]->call([this] {
        relay_->close();
        return 0;
      });
      // The closed relay's connections end on its namespace's thread.
      ns_["relay"]->wind_down(std::chrono::seconds(5));
      relay_.reset();
    }
    ns_.clear();  // the namespaces, their links and rules go with their threads
  }

  // A node made on the namespace's thread, running there: its sockets live in that namespace.
  std::shared_ptr<Node> make_in(const std::string& name, Options o, const std::vector<p2p::PeerId>& paired = {}) {
    auto& ns = *ns_[name];
    return ns.call([&] { return make(name, std::move(o), paired, std::nullopt, ns.executor()); });
  }

  template <class T>
  std::future<T> spawn_in(const std::string& name, Task<T> task) {
    return asio::co_spawn(ns_[name]->executor(), std::move(task), asio::use_future);
  }

  // Every event text of `node`, a line each, for failure messages.
  std::string event_texts(const std::string& node) {
    std::string out = node + ":\n";
    for (const auto& e : events(node).with_text("")) out += "  " + e.key + " " + e.text + "\n";
    return out;
  }

  std::map<std::string, std::unique_ptr<NetNs>> ns_;
  std::shared_ptr<p2p::Host> relay_;
};

bool is_direct(const p2p::ConnectionInfo& c) { return !p2p::is_relayed_addr(c.remote_addr); }

TEST_F(WanNat, HomeBehindNatReachedThroughItsRelayThenDirect) {
  // The relay, on the public side.
  auto& pub = *ns_["relay"];
  auto relay = pub.call([&] {
    p2p::HostOptions ro;
    ro.identity = p2p::PrivateKey::generate();
    ro.listen_addrs.push_back(*p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
    return p2p::Host::create(pub.executor(), std::move(ro));
  });
  ASSERT_TRUE(relay) << relay.error().message();
  relay_ = *relay;
  p2p::testing::serve_relay(relay_, {});
  auto relay_addr = relay_->listen_addrs().front().to_string();
  relay_addr.replace(relay_addr.find("0.0.0.0"), 7, "192.0.2.10");
  const PeerAddrInfo relay_info{relay_->id(), {*p2p::Multiaddr::parse(relay_addr)}};

  // Both direct-path watches look only when the test moves their clocks, so that the
  // home's watch sees the relayed connection before the punch and the visitor's none.
  auto home_clock = std::make_shared<testing::ManualClock>(ns_["home"]->executor(), std::chrono::system_clock::now());
  auto visitor_clock =
      std::make_shared<testing::ManualClock>(ns_["visitor"]->executor(), std::chrono::system_clock::now());
  Options vo;
  vo.wan_clock = visitor_clock;
  auto visitor = make_in("visitor", vo);
  Options ho;
  ho.static_relays = [relay_info] { return std::vector<PeerAddrInfo>{relay_info}; };
  ho.wan_clock = home_clock;
  ho.wan_shared = std::make_shared<WanShared>();
  auto home = make_in("home", ho, {visitor->peer_id()});
  auto started = ns_["home"]->call([&] { return home->start_host(); });
  ASSERT_TRUE(started) << started.error().message();
  auto home_host = ns_["home"]->call([&] { return home->dial_host(); });
  ASSERT_TRUE(home_host);

  ASSERT_TRUE(wait_event("home", "[WAN] own relay reservation on "));
  const auto circuits = home->relay_circuit_addrs();
  ASSERT_EQ(circuits.size(), 1u);
  EXPECT_EQ(circuits[0], relay_addr + "/p2p/" + relay_->id().to_base58() + "/p2p-circuit");

  // The visitor knows the home by its circuit address alone.
  KnownHost row;
  row.id = home->peer_id().to_base58();
  row.addrs = circuits;
  row.updated = 1;
  ASSERT_TRUE(util::write_file(dir / "visitor" / "known_hosts.json", encode_known({row}), 0600));
  const auto before = ho.wan_shared->counters();

  auto sending = spawn_in("visitor", visitor->send_message(home->peer_id(), {}, "through the NAT"));
  // The home's watch looks once while the visitor is reached through the relay alone.
  const auto visitor_id = visitor->peer_id();
  ASSERT_TRUE(wait_until([&] {
    const auto conns = (*home_host)->connections(visitor_id);
    return !conns.empty() && std::none_of(conns.begin(), conns.end(), is_direct);
  })) << event_texts("visitor")
      << event_texts("home");
  home_clock->jump(3s);
  const std::string episode =
      "[WAN] peer " + short_id(visitor_id) + " connected via RELAY only; waiting for direct upgrade (DCUtR)";
  ASSERT_TRUE(wait_event("home", episode));

  ASSERT_EQ(sending.wait_for(util::testing::kHangGuard), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().message();
  const auto connected = events("visitor").with_key("ev.connected");
  ASSERT_FALSE(connected.empty());
  // Told once the wait for the upgrade is over: by then the path is direct, to NAT A.
  EXPECT_NE(connected.back().text.find("(saved-addrs) via direct /ip4/203.0.113.1/udp/"), std::string::npos)
      << connected.back().text;
  const auto upgraded = events("visitor").with_text("[DIAL] direct upgrade succeeded after ");
  ASSERT_EQ(upgraded.size(), 1u) << (events("visitor").with_text("[DIAL] no direct upgrade").empty() ? ""
                                                                                                     : "no upgrade");
  EXPECT_NE(upgraded[0].text.find(": direct quic"), std::string::npos) << upgraded[0].text;

  // Direct over QUIC: the visitor reaches the home at NAT A's public address.
  ASSERT_TRUE(wait_until([&] {
    const auto conns = (*home_host)->connections(visitor_id);
    return std::any_of(conns.begin(), conns.end(), is_direct);
  }));
  for (const auto& c : (*home_host)->connections(visitor_id)) {
    if (!is_direct(c)) continue;
    EXPECT_EQ(c.transport, "quic-v1");
    EXPECT_TRUE(c.remote_addr.to_string().starts_with("/ip4/198.51.100.1/udp/")) << c.remote_addr.to_string();
  }

  // The home's next look counts the upgrade.
  home_clock->jump(3s);
  const std::string upgrade =
      "[WAN] direct upgrade: relayed connection to " + short_id(visitor_id) + " is now DIRECT (";
  ASSERT_TRUE(wait_event("home", upgrade));
  const auto after = ho.wan_shared->counters();
  EXPECT_EQ(after.relayed_episodes - before.relayed_episodes, 1);
  EXPECT_EQ(after.direct_upgrades - before.direct_upgrades, 1);
  const auto stats = home->direct_stats();
  EXPECT_GE(stats["directUpgrades"].get<std::int64_t>(), 1) << stats.dump();
  EXPECT_TRUE(stats["peerPaths"][visitor_id.to_base58()].get<std::string>().starts_with("direct")) << stats.dump();
}

}  // namespace
}  // namespace kb::node
