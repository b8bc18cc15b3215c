// Hole punching between two of our hosts, each behind a NAT of its own, with a relay on
// the public side: the relayed connection becomes direct.
//
//   a 10.0.1.2 -- 10.0.1.1 [nata] 203.0.113.1 -- 203.0.113.254 [pub: relay] 198.51.100.254
//                                                   -- 198.51.100.1 [natb] 10.0.2.1 -- 10.0.2.2 b
//
// The NATs masquerade their LAN behind the WAN address and, like home routers, drop every
// new inbound flow: only packets of flows opened from inside come back in.
#include <gtest/gtest.h>

#include <future>

#include "internal/p2p/dcutr/dcutr.hpp"
#include "internal/p2p/testing/connection_watch.hpp"
#include "internal/p2p/testing/netns.hpp"
#include "internal/p2p/testing/relay.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/testing/prerequisite.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using netns_testing::NetNs;
using testing::maddr;

struct PunchCase;

class HolePunch : public ::testing::Test {
 protected:
  void punch(const PunchCase& pc);

  void SetUp() override {
    if (auto why = netns_testing::unavailable(); !why.empty()) KB_SKIP_OR_FAIL(why);
    if (netns_testing::run_cmd({"nft", "--version"}, true) != 0) KB_SKIP_OR_FAIL("needs nft (nftables)");
    for (auto* name : {"a", "nata", "pub", "natb", "b"}) {
      ns_[name] = std::make_unique<NetNs>(name);
      ASSERT_EQ(ns_[name]->error(), "");
    }
    auto& a = *ns_["a"];
    auto& nata = *ns_["nata"];
    auto& pub = *ns_["pub"];
    auto& natb = *ns_["natb"];
    auto& b = *ns_["b"];
    using netns_testing::default_route;
    using netns_testing::link;
    ASSERT_TRUE(link(a, "eth0", "10.0.1.2/24", nata, "lan0", "10.0.1.1/24"));
    ASSERT_TRUE(link(nata, "wan0", "203.0.113.1/24", pub, "pa0", "203.0.113.254/24"));
    ASSERT_TRUE(link(natb, "wan0", "198.51.100.1/24", pub, "pb0", "198.51.100.254/24"));
    ASSERT_TRUE(link(b, "eth0", "10.0.2.2/24", natb, "lan0", "10.0.2.1/24"));
    ASSERT_TRUE(default_route(a, "10.0.1.1") && default_route(b, "10.0.2.1"));
    ASSERT_TRUE(default_route(nata, "203.0.113.254") && default_route(natb, "198.51.100.254"));
    for (auto* r : {&nata, &natb, &pub}) ASSERT_TRUE(r->forward());
    ASSERT_EQ(nata.nft(netns_testing::kHomeNatRules), 0);
    ASSERT_EQ(natb.nft(netns_testing::kHomeNatRules), 0);
  }

  void TearDown() override {
    for (auto& h : hosts_)
      h.second->call([&] {
        h.first->close();
        return 0;
      });
    hosts_.clear();
    ns_.clear();  // the namespaces, their links and rules go with their threads
  }

  // A host made on the namespace's thread: its sockets live in that namespace.
  std::shared_ptr<Host> make_host(NetNs& ns, std::vector<std::string> listen, bool from_listen_port = true) {
    HostOptions opts;
    opts.identity = PrivateKey::generate();
    opts.tcp_dial_from_listen_port = from_listen_port;
    for (const auto& l : listen) opts.listen_addrs.push_back(maddr(l));
    auto h = ns.call([&] { return Host::create(ns.executor(), std::move(opts)); });
    EXPECT_TRUE(h) << h.error().message();
    if (!h) std::abort();
    hosts_.emplace_back(*h, &ns);
    return *h;
  }

  template <class T>
  T run(NetNs& ns, Task<T> task) {
    auto fut = asio::co_spawn(ns.executor(), std::move(task), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  // The host's first listen address with its unspecified IP replaced by `ip`.
  static Multiaddr at_ip(const std::shared_ptr<Host>& h, const char* ip) {
    auto text = h->listen_addrs().front().to_string();
    text.replace(text.find("0.0.0.0"), 7, ip);
    return maddr(text);
  }

  std::map<std::string, std::unique_ptr<NetNs>> ns_;
  std::vector<std::pair<std::shared_ptr<Host>, NetNs*>> hosts_;
};

struct PunchCase {
  const char* listen;     // the one listen address of every host
  const char* transport;  // of the direct connection
  const char* port_part;  // "/udp/" or "/tcp/"
};

void HolePunch::punch(const PunchCase& pc) {
  auto& a_ns = *ns_["a"];
  auto& b_ns = *ns_["b"];
  auto relay = make_host(*ns_["pub"], {pc.listen});
  testing::serve_relay(relay, {});
  auto relay_seen_from = [&](const char* ip) { return at_ip(relay, ip); };
  auto a = make_host(a_ns, {pc.listen});
  auto b = make_host(b_ns, {pc.listen});
  auto ca = RelayClient::attach(a), cb = RelayClient::attach(b);
  DcutrOptions opts;
  opts.relay_close_grace = 300ms;
  auto da = Dcutr::attach(a, ca, opts);
  auto db = Dcutr::attach(b, cb, opts);
  ASSERT_TRUE(da && db);
  // Both sides report their outcome; the second report completes `reported`.
  struct Reports {
    std::mutex mu;
    std::vector<DcutrResult> results;
    std::promise<void> both;
  };
  auto reports = std::make_shared<Reports>();
  auto reported = reports->both.get_future();
  auto keep = [reports](const DcutrResult& res) {
    std::lock_guard lk(reports->mu);
    reports->results.push_back(res);
    if (reports->results.size() == 2) reports->both.set_value();
  };
  da->on_result(keep);
  db->on_result(keep);

  // Nothing from outside gets through either NAT on its own.
  StreamOptions direct;
  direct.direct_only = true;
  // (From a port of the prober's own: a dial still pending from the relay's listening port
  // would meet A's dial to the relay in a simultaneous open.)
  auto& pub_ns = *ns_["pub"];
  auto prober = make_host(pub_ns, {pc.listen}, false);
  for (auto [h, nat_ip] : {std::pair{a, "203.0.113.1"}, std::pair{b, "198.51.100.1"}}) {
    auto blocked =
        run(pub_ns, util::with_timeout(prober->connect(h->id(), {at_ip(h, nat_ip)}, direct), 2s, ErrTimeout));
    EXPECT_FALSE(blocked) << nat_ip;
  }

  auto reservation = run(a_ns, ca->reserve(relay->id(), {relay_seen_from("203.0.113.254")}));
  ASSERT_TRUE(reservation) << reservation.error().message();
  auto via_relay = relay_seen_from("198.51.100.254")
                       .with({ma::P2P, relay->id().bytes()})
                       .with({ma::P2P_CIRCUIT, {}})
                       .with({ma::P2P, a->id().bytes()});
  StreamOptions limited_ok;
  limited_ok.allow_limited = true;
  auto relayed = run(b_ns, b->connect(a->id(), {via_relay}, limited_ok));
  ASSERT_TRUE(relayed) << relayed.error().message();

  ASSERT_EQ(reported.wait_for(60s), std::future_status::ready) << "the upgrade did not end";
  bool upgraded = true;
  {
    std::lock_guard lk(reports->mu);
    for (const auto& res : reports->results) {
      EXPECT_TRUE(res.success) << (res.initiator ? "initiator: " : "responder: ") << res.error;
      upgraded = upgraded && res.success;
    }
  }
  ASSERT_TRUE(upgraded);
  // Each side closes its relayed connection after the grace, or learns that the other did:
  // what is left on both is direct, B reaching A at A's NAT's public address and A seeing
  // B at B's.
  run(b_ns, testing::until_connections(b, a->id(), testing::only_direct));
  run(a_ns, testing::until_connections(a, b->id(), testing::only_direct));
  for (const auto& c : b->connections(a->id())) {
    EXPECT_EQ(c.transport, pc.transport);
    EXPECT_EQ(c.remote_addr.to_string().rfind(std::string("/ip4/203.0.113.1") + pc.port_part, 0), 0u)
        << c.remote_addr.to_string();
  }
  for (const auto& c : a->connections(b->id())) {
    EXPECT_EQ(c.transport, pc.transport);
    EXPECT_EQ(c.remote_addr.to_string().rfind(std::string("/ip4/198.51.100.1") + pc.port_part, 0), 0u)
        << c.remote_addr.to_string();
  }
  auto pong = run(b_ns, b->ping(a->id()));
  EXPECT_TRUE(pong) << pong.error().message();
}

// QUIC: A dials, B sends random datagrams from its QUIC socket to open its NAT for A.
TEST_F(HolePunch, QuicRelayedConnectionBecomesDirectThroughTwoNats) {
  punch({"/ip4/0.0.0.0/udp/0/quic-v1", "quic-v1", "/udp/"});
}

// TCP: both dial from their listening ports at once; the SYNs cross (a simultaneous open).
TEST_F(HolePunch, TcpRelayedConnectionBecomesDirectThroughTwoNats) { punch({"/ip4/0.0.0.0/tcp/0", "tcp", "/tcp/"}); }

}  // namespace
}  // namespace kb::p2p
