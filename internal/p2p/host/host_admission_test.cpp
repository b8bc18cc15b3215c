// Admission under a stranger's connections: the handshake deadline, the half-open caps
// (TCP and QUIC handshakes alike), the per-source cap on established connections, and
// protected peers passing the inbound cap while the connection manager trims strangers.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/testing/admission_attack.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/testing/stalled_quic.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::AdmissionAttack;
using testing::AttackPlan;
using testing::loopback_sources;

class HostAdmission : public testing::LoopbackHosts {
 protected:
  void TearDown() override {
    for (auto& a : attacks_) a->stop();
    attacks_.clear();
    LoopbackHosts::TearDown();
  }

  // Connections against `target`'s TCP listener; nothing the host closes is reopened.
  std::shared_ptr<AdmissionAttack> attack(const Host& target, AttackPlan plan) {
    const Multiaddr listening = target.listen_addrs().front();
    const Bytes port = listening.components().at(1).value;
    plan.target =
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port[0] << 8 | port[1]));
    plan.target_peer = target.id();
    plan.reopen_after = 1h;
    auto a = AdmissionAttack::start(ioc_.get_executor(), std::move(plan));
    a->on_change([this] { notify(); });
    attacks_.push_back(a);
    return a;
  }

  // Connects `from` to `to` and sends `text` on an echo stream; gives what came back.
  Result<std::string> talk(const std::shared_ptr<Host>& from, const Host& to, const std::string& text) {
    auto c = run(from->connect(to.id(), to.listen_addrs()));
    if (!c) return std::unexpected(c.error());
    return run(echo(from, to.id(), text));
  }

  static size_t inbound(const Host& h) {
    size_t n = 0;
    for (const auto& c : h.connections()) n += c.direction == Direction::Inbound;
    return n;
  }

  std::vector<std::shared_ptr<AdmissionAttack>> attacks_;
};

TEST_F(HostAdmission, SilentSocketsAreClosedAtTheHandshakeDeadline) {
  auto home = make_host({testing::maddr("/ip4/127.0.0.1/tcp/0")}, [](HostOptions& o) {
    o.admission.handshake_timeout = 200ms;
    o.dial_timeout = std::chrono::hours(1);  // not the bound that applies
  });
  ASSERT_TRUE(home);
  auto a = attack(*home, {.half_open = 3});
  ASSERT_TRUE(wait_until([&] { return a->half_open_ended() == 3; }));
}

TEST_F(HostAdmission, HalfOpenConnectionsMakeRoomForNewcomers) {
  auto home = make_host({testing::maddr("/ip4/127.0.0.1/tcp/0")}, [](HostOptions& o) {
    o.admission.handshake_timeout = std::chrono::hours(1);
    o.admission.half_open_per_source = 2;
    o.admission.half_open_total = 3;
  });
  ASSERT_TRUE(home);
  auto sources = loopback_sources(2);
  auto first = attack(*home, {.half_open = 3, .half_open_sources = {sources[0]}});
  ASSERT_TRUE(wait_until([&] { return first->half_open_ended() == 1 && first->half_open_now() == 2; }))
      << "a source keeps two";
  auto second = attack(*home, {.half_open = 2, .half_open_sources = {sources[1]}});
  ASSERT_TRUE(wait_until([&] { return first->half_open_ended() == 2; }))
      << "the total of three costs the larger source";
  EXPECT_EQ(second->half_open_ended(), 0u);

  // A peer from a third address still gets its handshake done; the source that now
  // holds most yields.
  auto visitor = make_host();
  ASSERT_TRUE(visitor);
  auto got = talk(visitor, *home, "through");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "through");
  ASSERT_TRUE(wait_until([&] { return second->half_open_ended() == 1; }));
}

// Inbound QUIC connections whose clients send their first Initial and nothing more.
TEST_F(HostAdmission, StalledQuicHandshakesLeaveRoomForAPeer) {
  auto home = make_host({testing::maddr("/ip4/127.0.0.1/udp/0/quic-v1")}, [](HostOptions& o) {
    o.admission = hardened_admission();
    o.admission.handshake_timeout = std::chrono::hours(1);  // only the caps make room
    o.quic.handshake_timeout = std::chrono::hours(1);
  });
  ASSERT_TRUE(home);
  auto initials = run(testing::record_quic_initials(ioc_.get_executor(), 200));
  ASSERT_TRUE(initials) << initials.error().message();
  auto sent = run(testing::send_stalled_handshakes(loopback_sources(1)[0], home->listen_addrs()[0], *initials));
  ASSERT_TRUE(sent) << sent.error().message();

  auto peer = make_host({testing::maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  ASSERT_TRUE(peer);
  auto got = talk(peer, *home, "over udp");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "over udp");
}

TEST_F(HostAdmission, QuicAndTcpHandshakesShareTheCaps) {
  auto home = make_host({testing::maddr("/ip4/127.0.0.1/tcp/0"), testing::maddr("/ip4/127.0.0.1/udp/0/quic-v1")},
                        [](HostOptions& o) {
                          o.admission.handshake_timeout = std::chrono::hours(1);
                          o.quic.handshake_timeout = std::chrono::hours(1);
                          o.admission.half_open_per_source = 2;
                          o.admission.half_open_total = 2;
                        });
  ASSERT_TRUE(home);
  auto sources = loopback_sources(2);
  auto tcp = attack(*home, {.half_open = 3, .half_open_sources = {sources[0]}});
  ASSERT_TRUE(wait_until([&] { return tcp->half_open_ended() == 1 && tcp->half_open_now() == 2; }));

  auto initials = run(testing::record_quic_initials(ioc_.get_executor(), 1));
  ASSERT_TRUE(initials) << initials.error().message();
  auto sent = run(testing::send_stalled_handshakes(sources[1], home->listen_addrs()[1], *initials));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(wait_until([&] { return tcp->half_open_ended() == 2; })) << "the QUIC handshake takes a TCP one's place";
}

// A QUIC connection arrives with its peer already proven by its handshake, which the
// half-open caps govern: it needs none of the places kept for connections whose peer is
// not known yet. With those full (here one stranger's TCP connection that never begins
// its handshake, which also keeps a dial over TCP out), a peer that dials over QUIC keeps
// the connection it already uses.
TEST_F(HostAdmission, QuicConnectionNeedsNoPlaceAmongUnknownPeers) {
  auto home = make_host({testing::maddr("/ip4/127.0.0.1/tcp/0"), testing::maddr("/ip4/127.0.0.1/udp/0/quic-v1")},
                        [](HostOptions& o) {
                          auto limits = default_limits();
                          limits.transient.conns_inbound = 1;
                          o.limits = std::make_shared<ResourceLimits>(limits);
                          o.admission.handshake_timeout = std::chrono::hours(1);
                        });
  ASSERT_TRUE(home);
  auto stranger = attack(*home, {.half_open = 1});
  ASSERT_TRUE(wait_until(
      [&] { return stranger->half_open_now() == 1 && home->resources().transient_usage().conns_inbound == 1; }));

  auto peer = make_host({testing::maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  ASSERT_TRUE(peer);
  auto got = talk(peer, *home, "past the strangers");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "past the strangers");
  ASSERT_EQ(home->connections(peer->id()).size(), 1u);
  EXPECT_EQ(home->connections(peer->id()).front().transport, "quic-v1");
  EXPECT_EQ(home->resources().transient_usage().conns_inbound, 1u);
}

TEST_F(HostAdmission, SourceCapOnEstablishedConnections) {
  struct Case {
    const char* name;
    bool protect;
    size_t held;
  };
  const Case cases[] = {
      {"strangers from one address get two", false, 2},
      {"protected peers pass the source cap", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = make_host({testing::maddr("/ip4/127.0.0.1/tcp/0")}, [&c](HostOptions& o) {
      o.admission.inbound_per_source = 2;
      o.protect = [all = c.protect](const PeerId&) { return all; };
    });
    ASSERT_TRUE(home);
    auto a = attack(*home, {.idle = 3, .idle_sources = loopback_sources(1)});
    ASSERT_TRUE(wait_until([&] { return inbound(*home) == c.held && a->idle_ended() == 3 - c.held; }));
    if (!c.protect) {
      auto visitor = make_host();
      ASSERT_TRUE(visitor);
      auto got = talk(visitor, *home, "other address");
      EXPECT_TRUE(got) << got.error().message();
    }
    a->stop();
  }
}

TEST_F(HostAdmission, ProtectedPeerPassesTheInboundCapAndStrangersYield) {
  auto skew = std::make_shared<std::atomic<int64_t>>(0);  // seconds added to the clock
  auto device = make_host();
  ASSERT_TRUE(device);
  const PeerId device_id = device->id();
  auto home = make_host({testing::maddr("/ip4/127.0.0.1/tcp/0")}, [&](HostOptions& o) {
    auto limits = default_limits();
    limits.system.conns_inbound = 4;
    o.limits = std::make_shared<ResourceLimits>(limits);
    o.connmgr =
        std::make_shared<ConnManagerConfig>(ConnManagerConfig{.low_water = 2, .high_water = 4, .grace_period = 60s});
    o.protect = [device_id](const PeerId& p) { return p == device_id; };
    o.clock = [skew] { return Clock::now() + std::chrono::seconds(skew->load()); };
  });
  ASSERT_TRUE(home);
  auto strangers = attack(*home, {.idle = 4, .idle_sources = loopback_sources(4)});
  ASSERT_TRUE(wait_until([&] { return inbound(*home) == 4 && strangers->idle_now() == 4; }));
  auto late = attack(*home, {.idle = 1, .idle_sources = loopback_sources(1, 9)});
  ASSERT_TRUE(wait_until([&] { return late->idle_ended() == 1; })) << "a stranger past the cap is refused";

  auto got = talk(device, *home, "first");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(inbound(*home), 5u) << "the strangers are within their grace period";
  EXPECT_EQ(strangers->idle_ended(), 0u);

  *skew = 90;
  device->close_peer(home->id());
  ASSERT_TRUE(wait_until([&] { return inbound(*home) == 4; }));
  got = talk(device, *home, "again");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "again");
  ASSERT_TRUE(wait_until([&] { return strangers->idle_ended() == 3; })) << "trimmed down to the low water mark";
  EXPECT_EQ(inbound(*home), 2u);
  EXPECT_EQ(home->connections(device_id).size(), 1u);
}

}  // namespace
}  // namespace kb::p2p
