// A home on the internet, played on loopback with JavaScript libp2p peers: reached only
// through a relay (with the size limit of a public relay), and found through a DHT by its
// rendezvous key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "internal/node/errors.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/testing/manual_clock.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/dcutr/dcutr.hpp"
#include "internal/p2p/testing/js_peer.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using p2p::testing::JsPeer;
using testing::TwoNodes;

// `size` zero bytes.
class ZeroSource final : public FileSource {
 public:
  explicit ZeroSource(std::int64_t size) : left_(size) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (left_ == 0) co_return fail(p2p::ErrEof);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, buf.size()));
    std::fill_n(buf.begin(), n, std::uint8_t{0});
    left_ -= static_cast<std::int64_t>(n);
    co_return n;
  }

 private:
  std::int64_t left_;
};

class Wan : public TwoNodes {
 protected:
  void TearDown() override {
    TwoNodes::TearDown();
    js_.clear();
    for (const char* v :
         {"FERNHOLD_RELAY_ONLY", "FERNHOLD_NO_HOLEPUNCH", "FERNHOLD_FORCE_PRIVATE", "FERNHOLD_WAN_DEBUG"}) {
      ::unsetenv(v);
    }
  }

  JsPeer& start_js(std::vector<std::string> args) {
    auto js = JsPeer::start(std::move(args));
    EXPECT_TRUE(js) << js.error().message();
    if (!js) std::abort();
    js_.push_back(std::move(*js));
    return *js_.back();
  }

  void command(JsPeer& js, const json& cmd) {
    auto r = js.command(cmd, util::testing::kHangGuard);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE((*r)["ok"].get<bool>()) << cmd.dump() << " -> " << r->dump();
  }

  static PeerAddrInfo record(const JsPeer& js) {
    PeerAddrInfo p{*p2p::PeerId::parse(js.peer_id()), {}};
    for (const auto& a : js.addrs()) p.addrs.push_back(p2p::Multiaddr::parse(a)->split_peer().first);
    return p;
  }

  std::vector<std::unique_ptr<JsPeer>> js_;
};

TEST_F(Wan, HomeReachedOnlyThroughARelayRefusesLargeFiles) {
  ::setenv("FERNHOLD_RELAY_ONLY", "1", 1);
  auto& relay_js = start_js({"--relay-server"});
  const PeerAddrInfo relay = record(relay_js);

  auto visitor = make("visitor");
  Options ho;
  ho.static_relays = [relay] { return std::vector<PeerAddrInfo>{relay}; };
  ho.recv_dir = [this] { return dir / "inbox"; };
  auto home = make("home", ho, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());

  auto reserved = wait_event("home", "[WAN] own relay reservation on ");
  ASSERT_TRUE(reserved);
  EXPECT_TRUE(std::regex_match(reserved->text, std::regex("\\[WAN\\] own relay reservation on " + short_id(relay.id) +
                                                          " until \\d\\d:\\d\\d:\\d\\d")))
      << reserved->text;
  const auto circuits = home->relay_circuit_addrs();
  ASSERT_FALSE(circuits.empty());
  EXPECT_NE(circuits[0].find("/p2p/" + relay.id.to_base58() + "/p2p-circuit"), std::string::npos) << circuits[0];

  // The visitor knows the home only by its circuit address, saved without relays, so the
  // relay counts as a public one.
  KnownHost row;
  row.id = home->peer_id().to_base58();
  row.addrs = circuits;
  row.updated = 1;
  ASSERT_TRUE(util::write_file(dir / "visitor" / "known_hosts.json", encode_known({row}), 0600));

  auto sent = await(visitor->send_message(home->peer_id(), {}, "through the relay"));
  ASSERT_TRUE(sent) << sent.error().message();
  const auto connected = events("visitor").with_key("ev.connected");
  ASSERT_FALSE(connected.empty());
  EXPECT_NE(connected.back().text.find("(saved-addrs) via relayed,limited "), std::string::npos)
      << connected.back().text;

  ZeroSource big(98305);
  auto refused = await(visitor->send_file(home->peer_id(), {}, 98305, "big.bin", big));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRelayLimited)) << refused.error().message();
  ZeroSource small(1000);
  auto passed = await(visitor->send_file(home->peer_id(), {}, 1000, "small.bin", small));
  EXPECT_TRUE(passed) << passed.error().message();

  // The home's watch sees a visitor that reaches it through the relay alone.
  auto episode = wait_event("home", "[WAN] peer ");
  ASSERT_TRUE(episode);
  EXPECT_EQ(episode->text, "[WAN] peer " + short_id(visitor->peer_id()) +
                               " connected via RELAY only; waiting for direct upgrade (DCUtR)");
  const auto stats = home->direct_stats();
  EXPECT_GE(stats["relayedEpisodes"].get<std::int64_t>(), 1);
  EXPECT_EQ(stats["peerPaths"][visitor->peer_id().to_base58()], "relayed (limited)") << stats.dump();
  // The first connection to the relay and the keeper's may both stand.
  EXPECT_TRUE(stats["peerPaths"][relay.id.to_base58()].get<std::string>().starts_with("direct tcp")) << stats.dump();
  EXPECT_TRUE(stats["stableMapped"].is_null());
}

// The keeper asks again only when the reservation ends within 5 minutes; with
// FERNHOLD_WAN_DEBUG each request is preceded by the relay's connections.
TEST_F(Wan, OwnRelayReservationIsRenewedBeforeItEnds) {
  ::setenv("FERNHOLD_WAN_DEBUG", "1", 1);
  auto& relay_js = start_js({"--relay-server"});  // reservations of 2 hours
  const PeerAddrInfo relay = record(relay_js);
  auto clock = std::make_shared<testing::ManualClock>(ioc_.get_executor(), std::chrono::system_clock::now());
  Options ho;
  ho.static_relays = [relay] { return std::vector<PeerAddrInfo>{relay}; };
  ho.wan_clock = clock;
  auto home = make("home", ho);
  ASSERT_TRUE(home->start_host());
  ASSERT_TRUE(wait_event("home", "[WAN] own relay reservation on "));
  // The keeper alone waits for its period: once it waits, its pass is over.
  constexpr auto kPeriod = WanState::kKeeperPeriod;
  ASSERT_TRUE(clock->wait_for_waits_of(kPeriod, 1));
  const std::string asking = "[WAN] own relay " + short_id(relay.id) + " conns: [";
  auto requests = [&] { return events("home").with_text(asking).size(); };
  EXPECT_EQ(requests(), 1u);
  EXPECT_NE(events("home").with_text(asking)[0].text.find("/tcp/"), std::string::npos);

  await(clock->advance(61s));
  ASSERT_TRUE(clock->wait_for_waits_of(kPeriod, 2));  // the next pass is over: still fresh, still connected
  EXPECT_EQ(requests(), 1u);
  clock->jump(std::chrono::minutes(115));  // 4 minutes before the end
  ASSERT_TRUE(wait_until([&] { return requests() >= 2; }));
  EXPECT_EQ(requests(), 2u);
  EXPECT_TRUE(events("home").with_text("[WAN] own relay " + short_id(relay.id) + ": reservation failed").empty());
}

TEST_F(Wan, UnreachableOwnRelayIsReported) {
  const PeerAddrInfo relay{p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()),
                           {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(testing::free_port()))}};
  Options ho;
  ho.static_relays = [relay] { return std::vector<PeerAddrInfo>{relay}; };
  auto home = make("home", ho);
  ASSERT_TRUE(home->start_host());
  auto unreachable = wait_event("home", "[WAN] own relay " + short_id(relay.id) + " unreachable: ");
  ASSERT_TRUE(unreachable);
  EXPECT_GT(unreachable->text.size(), ("[WAN] own relay " + short_id(relay.id) + " unreachable: ").size());
  auto failed = wait_event("home", "[WAN] own relay " + short_id(relay.id) + ": reservation failed: ");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text.find('\n'), std::string::npos);
  EXPECT_TRUE(home->relay_circuit_addrs().empty());
}

TEST_F(Wan, SwitchesOfTheHost) {
  struct Case {
    const char* name;
    const char* value;
    bool hole_punch;
  };
  const std::vector<Case> cases = {{nullptr, nullptr, true},
                                   {"FERNHOLD_NO_HOLEPUNCH", "1", false},
                                   {"FERNHOLD_NO_HOLEPUNCH", "TRUE", true},
                                   {"FERNHOLD_RELAY_ONLY", "true", false},
                                   {"FERNHOLD_RELAY_ONLY", "yes", true},
                                   {"FERNHOLD_NO_HOLEPUNCH", "0", true}};
  int i = 0;
  for (const auto& c : cases) {
    if (c.name) ::setenv(c.name, c.value, 1);
    auto n = make("switch" + std::to_string(i++));
    ASSERT_TRUE(n->start_host());
    auto h = n->dial_host();
    ASSERT_TRUE(h);
    const auto protos = (*h)->protocols();
    const bool served = std::find(protos.begin(), protos.end(), std::string(p2p::kDcutrProtocol)) != protos.end();
    EXPECT_EQ(served, c.hole_punch) << (c.name ? c.name : "no switch") << "=" << (c.value ? c.value : "");
    n->stop_host();
    if (c.name) ::unsetenv(c.name);
  }
  EXPECT_TRUE(events("switch0").with_text("[WAN] reachability: ").empty());

  // A home forced private says so at once.
  ::setenv("FERNHOLD_FORCE_PRIVATE", "1", 1);
  auto forced = make("forced");
  ASSERT_TRUE(forced->start_host());
  auto reach = wait_event("forced", "[WAN] reachability: ");
  ASSERT_TRUE(reach);
  EXPECT_EQ(reach->text, "[WAN] reachability: Private");
}

TEST_F(Wan, HomeAnnouncesItselfAndIsFoundInTheDht) {
  constexpr int kNodes = 4;
  for (int i = 0; i < kNodes; ++i) start_js({"--dht"});
  for (int i = 0; i < kNodes; ++i) {
    for (int j = i + 1; j < kNodes; ++j) command(*js_[i], {{"cmd", "dial"}, {"addr", js_[j]->addrs()[0]}});
  }
  for (auto& js : js_) command(*js, {{"cmd", "dht_wait"}, {"min", kNodes - 1}});
  std::vector<p2p::PeerAddrs> boot;
  for (auto& js : js_) {
    auto r = record(*js);
    boot.push_back(p2p::PeerAddrs{r.id, r.addrs});
  }
  Options vo;
  vo.bootstrap = boot;
  auto visitor = make("visitor", vo);
  Options ho;
  ho.bootstrap = boot;
  auto home = make("home", ho, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());

  auto booted = wait_event("home", "[WAN] DHT bootstrap ");
  ASSERT_TRUE(booted);
  EXPECT_EQ(booted->text, "[WAN] DHT bootstrap 4/4 peers");
  ASSERT_TRUE(wait_event("home", "[WAN] announced in DHT (Peer ID lookup ready)"));

  // The rendezvous key leads to the home.
  auto host = visitor->dial_host();
  ASSERT_TRUE(host);
  auto wan = visitor->wan();
  ASSERT_TRUE(wan);
  auto providers = await([](std::shared_ptr<WanState> w, std::shared_ptr<p2p::Host> h,
                            p2p::Cid key) -> Task<Result<std::vector<PeerAddrInfo>>> {
    co_await w->wait_bootstrap(15s);
    auto routing = w->routing();
    if (!routing) co_return fail("no routing");
    co_return co_await routing->find_providers(*h, key);
  }(wan, *host, rendezvous_cid(home->peer_id())));
  ASSERT_TRUE(providers) << providers.error().message();
  bool seen = false;
  for (const auto& p : *providers) seen = seen || (p.id == home->peer_id() && !p.addrs.empty());
  EXPECT_TRUE(seen);

  // A message with no address at all reaches the home through the DHT.
  auto sent = await(visitor->send_message(home->peer_id(), {}, "found you"));
  ASSERT_TRUE(sent) << sent.error().message();
  auto found = events("visitor").with_text("[DIAL] found ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].text.starts_with("[DIAL] found " + short_id(home->peer_id()) + " via dht-")) << found[0].text;
}

}  // namespace
}  // namespace kb::node
