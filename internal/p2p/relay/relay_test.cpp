// Relay messages, and three of our hosts on loopback: A reserves a slot on R, B reaches A
// through R; a small relay of the test's own plays R.
#include "internal/p2p/relay/relay.hpp"

#include <gtest/gtest.h>

#include "internal/p2p/testing/connection_watch.hpp"
#include "internal/p2p/testing/relay.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using namespace kb::p2p::testing;
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- wire -------------------------------------------------------------------------------

TEST(RelayWire, HopAndStopMessagesSurviveTheirEncoding) {
  auto id = PeerId::from_public_key(PrivateKey::generate().public_key());
  HopMessage reserve;
  HopMessage status;
  status.type = HopMessage::Type::Status;
  status.status = RelayStatus::Ok;
  status.reservation = RelayReservationMsg{1700000000, {maddr("/ip4/1.2.3.4/tcp/1").encode()}, bytes_of("voucher")};
  status.limit = RelayLimit{120, 131072};
  HopMessage connect;
  connect.type = HopMessage::Type::Connect;
  connect.peer = RelayPeer{id.bytes(), {}};
  for (const auto& m : {reserve, status, connect}) {
    auto back = decode_hop(encode_hop(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  StopMessage stop;
  stop.peer = RelayPeer{id.bytes(), {}};
  stop.limit = RelayLimit{0, 1024};
  auto back = decode_stop(encode_stop(stop));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stop);
}

TEST(RelayWire, MalformedMessagesAreRefused) {
  struct Case {
    const char* name;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"garbage", {0xff, 0xff, 0xff}},
      {"no type", {0x28, 0x64}},       // status = OK only
      {"unknown type", {0x08, 0x07}},  // type = 7
      {"truncated peer", {0x08, 0x01, 0x12, 0x05, 0x0a}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_hop(c.body)) << c.name;
  }
  EXPECT_FALSE(decode_stop(Bytes{0x08, 0x09})) << "unknown stop type";
  // A status outside the table is no status: the client takes it as a refusal.
  auto odd = decode_hop(Bytes{0x08, 0x02, 0x28, 0x2d});
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->status);
  EXPECT_EQ(relay_status_name(RelayStatus::NoReservation), "NO_RESERVATION");
  EXPECT_EQ(relay_status_name(static_cast<RelayStatus>(7)), "7");
}

TEST_F(RelayHosts, ConnectThroughReservedRelayCarriesStreams) {
  auto r = make_host(), a = make_host(), b = make_host();
  serve_relay(r, {});
  auto ca = RelayClient::attach(a);
  RelayClient::attach(b);
  auto res = reserve(ca, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->relay, r->id());
  EXPECT_GT(res->expire, std::chrono::system_clock::now() + 3500s);
  ASSERT_EQ(res->circuit_addrs().size(), 1u);
  EXPECT_EQ(res->circuit_addrs()[0].to_string(),
            r->listen_addrs().front().to_string() + "/p2p/" + r->id().to_base58() + "/p2p-circuit");
  EXPECT_FALSE(res->limit);
  EXPECT_EQ(ca->reservations().size(), 1u);

  auto c = run(b->connect(a->id(), {circuit(r, a)}));
  ASSERT_TRUE(c) << c.error().message();
  auto conns = b->connections(a->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].transport, "relay");
  EXPECT_FALSE(conns[0].limited);
  EXPECT_TRUE(is_relayed_addr(conns[0].remote_addr));
  auto got = run(echo(b, a->id(), "through the relay", {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "through the relay");
  // A sees B (the proven id) on a relayed connection through R.
  run(until_connections(a, b->id(), some));
  auto back = a->connections(b->id())[0];
  EXPECT_EQ(back.direction, Direction::Inbound);
  EXPECT_NE(back.remote_addr.to_string().find("/p2p/" + r->id().to_base58() + "/p2p-circuit"), std::string::npos);
}

TEST_F(RelayHosts, RelayLimitMakesALimitedConnection) {
  // A is behind a NAT: it advertises no address of its own, so once identify has told B
  // what A has, B still knows no way to A but the relay.
  auto r = make_host(), b = make_host();
  auto a = make_host({maddr("/ip4/127.0.0.1/tcp/0")}, [](HostOptions& o) {
    o.address_factory = [](std::vector<Multiaddr>) { return std::vector<Multiaddr>{}; };
  });
  serve_relay(r, relay_cfg([&](TestRelayConfig& c) { c.limit = RelayLimit{120, 1 << 17}; }));
  auto ca = RelayClient::attach(a);
  RelayClient::attach(b);
  std::promise<void> inbound;
  std::atomic<int> inbound_limited{0};
  ca->on_inbound([&](const ConnectionInfo& ci) {
    if (ci.limited && ++inbound_limited == 1) inbound.set_value();
  });
  std::mutex mu;
  std::vector<Connectedness> seen;
  struct Unsubscribe {
    std::shared_ptr<Host> host;
    uint64_t token;
    ~Unsubscribe() { host->unsubscribe(token); }
  } unsubscribe{b, b->subscribe([&](const HostEvent& ev) {
                  if (const auto* c = std::get_if<PeerConnectednessChanged>(&ev); c && c->peer == a->id()) {
                    std::lock_guard lk(mu);
                    seen.push_back(c->connectedness);
                  }
                })};
  auto res = reserve(ca, r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->limit);
  EXPECT_EQ(res->limit->data_bytes, 1u << 17);

  StreamOptions limited_ok;
  limited_ok.allow_limited = true;
  auto c = run(b->connect(a->id(), {circuit(r, a)}, limited_ok));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::Limited);
  ASSERT_TRUE(b->connections(a->id())[0].limited);
  // A stream needs the caller's consent to a limited connection, and a caller without it
  // gets no second relayed connection.
  auto refused = run(echo(b, a->id(), "x", {}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(run(b->connect(a->id(), {circuit(r, a)})));
  EXPECT_EQ(b->connections(a->id()).size(), 1u);
  auto got = run(echo(b, a->id(), "limited", limited_ok));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "limited");
  ASSERT_EQ(inbound.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(inbound_limited, 1);

  // A direct connection beside it makes the peer connected, and says so.
  ASSERT_TRUE(run(b->connect(a->id(), a->listen_addrs())));
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::Connected);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<Connectedness>{Connectedness::Limited, Connectedness::Connected}));
}

TEST_F(RelayHosts, RefusalsAndBadReservationsAreErrors) {
  auto r = make_host(), a = make_host(), b = make_host();
  // No reservation for A: the relay answers NO_RESERVATION.
  serve_relay(r, {});
  RelayClient::attach(a);
  RelayClient::attach(b);
  auto c = run(b->connect(a->id(), {circuit(r, a)}));
  ASSERT_FALSE(c);
  const auto* why = c.error().find_detail<RelayRefusal>();
  ASSERT_NE(why, nullptr) << c.error().message();
  EXPECT_EQ(why->status, RelayStatus::NoReservation);

  // A relay A holds no reservation on cannot hand A connections.
  auto r2 = make_host();
  serve_relay(r2, relay_cfg([&](TestRelayConfig& c) { c.check_reservations = false; }));
  ASSERT_TRUE(run(a->connect(r2->id(), r2->listen_addrs())));
  auto c2 = run(b->connect(a->id(), {circuit(r2, a)}));
  ASSERT_FALSE(c2);
  ASSERT_NE(c2.error().find_detail<RelayRefusal>(), nullptr) << c2.error().message();
  EXPECT_EQ(c2.error().find_detail<RelayRefusal>()->status, RelayStatus::ConnectionFailed);
  EXPECT_TRUE(a->connections(b->id()).empty());

  struct Case {
    const char* name;
    TestRelayConfig cfg;
    std::optional<RelayStatus> status;  // the refusal, when the relay refuses
  };
  auto other = PeerId::from_public_key(PrivateKey::generate().public_key());
  std::vector<Case> cases = {
      {"refused", relay_cfg([&](TestRelayConfig& c) { c.reserve_answer = RelayStatus::ReservationRefused; }),
       RelayStatus::ReservationRefused},
      {"expired", relay_cfg([&](TestRelayConfig& c) { c.expire_in_s = -10; }), std::nullopt},
  };
  for (auto& cs : cases) {
    auto relay = make_host();
    serve_relay(relay, cs.cfg);
    auto client = RelayClient::attach(make_host());
    auto res = reserve(client, relay);
    ASSERT_FALSE(res) << cs.name;
    if (cs.status) {
      ASSERT_NE(res.error().find_detail<RelayRefusal>(), nullptr) << cs.name;
      EXPECT_EQ(res.error().find_detail<RelayRefusal>()->status, *cs.status) << cs.name;
    }
    EXPECT_TRUE(client->reservations().empty()) << cs.name;
  }

  // Addresses of other peers, circuits and undecodable bytes in a reservation are dropped.
  auto relay = make_host();
  serve_relay(relay, relay_cfg([&](TestRelayConfig& c) {
                c.extra_reservation_addrs = {
                    maddr("/ip4/9.9.9.9/tcp/1/p2p/" + other.to_base58()).encode(),
                    maddr("/ip4/9.9.9.9/tcp/1/p2p/" + other.to_base58() + "/p2p-circuit").encode(), Bytes{0xff, 0x01},
                    maddr("/ip4/8.8.8.8/tcp/2").encode()};
              }));
  auto client = RelayClient::attach(make_host());
  auto res = reserve(client, relay);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->addrs.size(), 2u);
  EXPECT_EQ(res->addrs[0].to_string(), "/ip4/8.8.8.8/tcp/2/p2p/" + relay->id().to_base58());
}

TEST_F(RelayHosts, AutoRelayWaitsForPrivateThenPublishesAndReplacesLostRelays) {
  auto r1 = make_host(), r2 = make_host(), a = make_host();
  serve_relay(r1, {});
  serve_relay(r2, {});
  auto ca = RelayClient::attach(a);
  std::mutex mu;
  std::vector<std::vector<Multiaddr>> events;
  a->subscribe([&](const HostEvent& ev) {
    if (const auto* e = std::get_if<RelayAddressesUpdated>(&ev)) {
      std::lock_guard lk(mu);
      events.push_back(e->addrs);
    }
  });
  auto last = [&] {
    std::lock_guard lk(mu);
    return events.empty() ? std::vector<Multiaddr>{} : events.back();
  };
  AutoRelayOptions opts;
  std::atomic<int> asked{0};
  opts.peer_source = [&, r1, r2](size_t n) -> Task<std::vector<RelayCandidate>> {
    ++asked;
    std::vector<RelayCandidate> out;
    for (const auto& r : {r1, r2}) {
      if (!r->closed()) out.push_back({r->id(), r->listen_addrs()});
    }
    if (out.size() > n) out.resize(n);
    co_return out;
  };
  opts.boot_delay = 300ms;
  opts.max_reservations = 1;
  opts.retry_interval = 500ms;
  autos_.push_back(AutoRelay::start(a, ca, opts));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(asked, 0) << "relays are wanted only once the host is private";
  a->publish(LocalReachabilityChanged{LocalReachabilityChanged::Reachability::Private});
  ASSERT_TRUE(wait_until([&] { return last().size() == 1; }));
  auto first = last()[0].to_string();
  EXPECT_NE(first.find(r1->id().to_base58() + "/p2p-circuit"), std::string::npos) << first;

  // The relay goes away: its addresses go, another relay takes its place.
  r1->close();
  ASSERT_TRUE(wait_until([&] {
    auto l = last();
    return l.size() == 1 && l[0].to_string().find(r2->id().to_base58()) != std::string::npos;
  }));
  EXPECT_EQ(autos_[0]->relay_addrs(), last());
}

TEST_F(RelayHosts, AutoRelayHoldsEveryStaticRelay) {
  auto r1 = make_host(), r2 = make_host(), a = make_host();
  serve_relay(r1, {});
  std::atomic<int> refused{0};
  serve_relay(r2, relay_cfg([&](TestRelayConfig& c) {
                c.reserve_answer = RelayStatus::ReservationRefused;
                c.on_reserve = [&] {
                  ++refused;
                  notify();
                };
              }));
  auto ca = RelayClient::attach(a);
  AutoRelayOptions opts;
  opts.static_relays = {{r1->id(), r1->listen_addrs()}, {r2->id(), r2->listen_addrs()}};
  opts.boot_delay = 100ms;
  opts.max_reservations = 2;
  opts.wait_for_private = false;
  opts.retry_interval = 300ms;
  autos_.push_back(AutoRelay::start(a, ca, opts));
  ASSERT_TRUE(wait_until([&] { return autos_[0]->relay_addrs().size() == 1; }));
  // The refusing relay is asked again and never counted: by its third request the
  // answer to the second was taken in.
  ASSERT_TRUE(wait_until([&] { return refused >= 3; }));
  ASSERT_EQ(autos_[0]->relay_addrs().size(), 1u);
  EXPECT_NE(autos_[0]->relay_addrs()[0].to_string().find(r1->id().to_base58()), std::string::npos);
}

}  // namespace
}  // namespace kb::p2p
