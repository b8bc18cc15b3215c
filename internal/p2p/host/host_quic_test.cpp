// Two of our hosts over QUIC: the same connection table, streams, identify, ping, limits
// and close-peer as over TCP, and dialling with a mix of TCP and QUIC addresses.
#include <gtest/gtest.h>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/util/timeout.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using hosttest::maddr;

class QuicHostPair : public hosttest::HostPair {
 protected:
  static std::optional<Multiaddr> first_quic(const std::vector<Multiaddr>& addrs) {
    for (const auto& a : addrs) {
      if (quic_can_dial(a)) return a;
    }
    return std::nullopt;
  }
  static std::optional<Multiaddr> first_tcp(const std::vector<Multiaddr>& addrs) {
    for (const auto& a : addrs) {
      if (!quic_can_dial(a)) return a;
    }
    return std::nullopt;
  }
};

TEST_F(QuicHostPair, ConnectOverIPv4AndIPv6AndExchangeStreams) {
  struct Case {
    const char* listen;
    const char* dialer_listen;  // nullptr: the dialer listens on TCP only and dials from a socket of its own
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1"},
      {"/ip6/::1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1"},
      {"/ip4/127.0.0.1/udp/0/quic-v1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto a = c.dialer_listen ? make_host({maddr(c.dialer_listen)}) : make_host();
    auto b = make_host({maddr(c.listen)});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->listen_addrs().size(), 1u);
    const Multiaddr target = b->listen_addrs()[0];
    EXPECT_NE(target.components()[1].value, (Bytes{0, 0})) << "the real port is reported";

    auto r = run(a->connect(b->id(), {target}));
    ASSERT_TRUE(r) << r.error().message();
    auto got = run(echo(a, b->id(), std::string(100000, 'q')));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::string(100000, 'q'));

    auto conns = a->connections(b->id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].transport, "quic-v1");
    EXPECT_EQ(conns[0].security, "/tls/1.0.0");
    EXPECT_EQ(conns[0].muxer, "");
    EXPECT_EQ(conns[0].direction, Direction::Outbound);
    EXPECT_EQ(conns[0].remote_addr, target);
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::Connected);
    ASSERT_TRUE(wait_until([&] { return b->connections(a->id()).size() == 1; }));
    auto in = b->connections(a->id())[0];
    EXPECT_EQ(in.direction, Direction::Inbound);
    EXPECT_EQ(in.transport, "quic-v1");
    if (c.dialer_listen) {
      // The dial left from the dialer's listening socket, so b sees that address.
      EXPECT_EQ(in.remote_addr, a->listen_addrs()[0]);
    }
  }
}

TEST_F(QuicHostPair, IdentifyAdvertisesQuicAddressesAndPingWorks) {
  auto a = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  auto b = make_host({maddr("/ip4/127.0.0.1/tcp/0"), maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  ASSERT_EQ(b->listen_addrs().size(), 2u);
  auto quic = *first_quic(b->listen_addrs());
  ASSERT_TRUE(run(a->connect(b->id(), {quic})));
  ASSERT_TRUE(wait_until([&] { return a->peerstore().supports(b->id(), "/echo/1.0.0"); }));
  auto known = a->peerstore().addrs(b->id(), Clock::now());
  for (const auto& want : b->listen_addrs()) {
    EXPECT_NE(std::find(known.begin(), known.end(), want), known.end()) << want.to_string();
  }
  // b saw a's QUIC address and told it so.
  auto observed = a->peerstore().observed_addrs(Clock::now());
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed[0].addr, a->listen_addrs()[0]);

  auto rtt = run(a->ping(b->id()));
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_TRUE(a->peerstore().latency(b->id()).has_value());
  // Everything above went over the one QUIC connection.
  ASSERT_EQ(a->connections(b->id()).size(), 1u);
  EXPECT_EQ(a->connections(b->id())[0].transport, "quic-v1");
}

TEST_F(QuicHostPair, ConnectUsesWhicheverAddressWorks) {
  auto b = make_host({maddr("/ip4/127.0.0.1/tcp/0"), maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  auto tcp = *first_tcp(b->listen_addrs());
  auto quic = *first_quic(b->listen_addrs());
  // Addresses nobody listens on: a closed TCP port, a UDP port nothing answers on, and
  // b's QUIC address under another peer id.
  auto dead_tcp = maddr("/ip4/127.0.0.1/tcp/1");
  auto dead_quic = maddr("/ip4/127.0.0.1/udp/9/quic-v1");
  struct Case {
    const char* name;
    std::vector<Multiaddr> addrs;
    std::string transport;
  };
  const Case cases[] = {
      {"dead tcp, live quic", {dead_tcp, quic}, "quic-v1"},
      {"dead quic, live tcp", {dead_quic, tcp}, "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
    auto r = run(a->connect(b->id(), c.addrs));
    ASSERT_TRUE(r) << r.error().message();
    auto conns = a->connections(b->id());
    ASSERT_FALSE(conns.empty());
    EXPECT_EQ(conns[0].transport, c.transport);
    auto got = run(echo(a, b->id(), "mixed"));
    ASSERT_TRUE(got) << got.error().message();
  }
  // A QUIC address of the right host under another id fails as a mismatch.
  auto a = make_host();
  PeerId stranger = PeerId::from_public_key(PrivateKey::generate().public_key());
  auto r = run(a->connect(stranger, {quic}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPeerIdMismatch)) << r.error().message();
  EXPECT_TRUE(a->connections().empty());
}

TEST_F(QuicHostPair, ClosePeerAndCloseEndQuicConnections) {
  auto a = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  auto b = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  std::mutex mu;
  std::vector<Connectedness> seen;
  a->subscribe([&](const HostEvent& ev) {
    if (auto* c = std::get_if<PeerConnectednessChanged>(&ev)) {
      std::lock_guard lk(mu);
      seen.push_back(c->connectedness);
    }
  });
  ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
  ASSERT_TRUE(wait_until([&] { return b->connections(a->id()).size() == 1; }));
  a->close_peer(b->id());
  ASSERT_TRUE(wait_until([&] { return a->connections().empty() && b->connections().empty(); }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<Connectedness>{Connectedness::Connected, Connectedness::NotConnected}));
  }
  // The connection is gone for good: a new one is made on demand.
  auto got = run(echo(a, b->id(), "again"));
  ASSERT_TRUE(got) << got.error().message();

  // Closing the host ends its connections at the peer too, and its port is free again.
  const Multiaddr port = b->listen_addrs()[0];
  b->close();
  ASSERT_TRUE(wait_until([&] { return a->connections().empty(); }));
  ASSERT_TRUE(wait_until([&] {
    HostOptions opts;
    opts.identity = PrivateKey::generate();
    opts.listen_addrs = {port};
    opts.tolerate_listen_failures = false;
    auto again = Host::create(ioc_.get_executor(), std::move(opts));
    if (again) (*again)->close();
    return again.has_value();
  }));
}

TEST_F(QuicHostPair, StreamsCountAgainstThePeerLimit) {
  auto b = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")}, [](HostOptions& o) {
    auto limits = std::make_shared<ResourceLimits>(default_limits());
    limits->peer.streams_inbound = 2;
    o.limits = limits;
  });
  auto a = make_host();
  // Holds a stream until the peer closes its side.
  b->set_stream_handler("/hold/1.0.0", [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
    uint8_t buf[16];
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) break;
    }
    co_await s->close();
  });
  ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
  ASSERT_TRUE(wait_until([&] { return a->peerstore().supports(b->id(), "/hold/1.0.0"); }));
  auto open_hold = [&]() -> Task<Result<std::shared_ptr<MuxedStream>>> {
    std::vector<std::string> protos{"/hold/1.0.0"};
    auto s = co_await a->new_stream(b->id(), std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    co_return s->first;
  };
  // identify's streams end soon after it; until then they hold the peer's credit.
  std::vector<std::shared_ptr<MuxedStream>> held;
  for (int i = 0; i < 2; ++i) {
    auto s = run(open_hold());
    ASSERT_TRUE(s) << s.error().message();
    uint8_t one = 1;
    ASSERT_TRUE(run((*s)->write(BytesView(&one, 1))));
    held.push_back(*s);
  }
  ASSERT_TRUE(wait_until([&] { return b->resources().peer_usage(a->id()).streams_inbound == 2; }));
  // QUIC gives a no more concurrent streams than b's limit: a third one waits for credit.
  auto third = run(util::with_timeout(open_hold(), 500ms, ErrTimeout));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(ErrTimeout)) << third.error().message();
  EXPECT_EQ(b->resources().peer_usage(a->id()).streams_inbound, 2u);
  // One ends; its credit comes back and the next stream opens.
  run(held[0]->close());
  auto fourth = run(util::with_timeout(open_hold(), 10s, ErrTimeout));
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_LE(b->resources().peer_usage(a->id()).streams_inbound, 2u);
}

TEST_F(QuicHostPair, ConnectionLimitClosesRefusedQuicConnections) {
  auto b = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")}, [](HostOptions& o) {
    auto limits = std::make_shared<ResourceLimits>(default_limits());
    limits->peer.conns_inbound = 0;
    o.limits = limits;
  });
  auto a = make_host();
  // The handshake may complete before b looks at its limits; b then closes it at once.
  (void)run(a->connect(b->id(), b->listen_addrs()));
  ASSERT_TRUE(wait_until([&] { return a->connections().empty(); }));
  EXPECT_TRUE(b->connections().empty());
  EXPECT_EQ(b->resources().system_usage().conns_inbound, 0u);
}

TEST_F(QuicHostPair, TakenUdpPortFailsThatListener) {
  auto a = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  const Multiaddr taken = a->listen_addrs()[0];
  std::vector<std::string> warnings;
  std::mutex mu;
  // Tolerated: the host starts with its TCP listener and warns.
  auto b = make_host({maddr("/ip4/127.0.0.1/tcp/0"), taken}, [&](HostOptions& o) {
    o.log = [&](std::string w) {
      std::lock_guard lk(mu);
      warnings.push_back(std::move(w));
    };
  });
  ASSERT_TRUE(b);
  ASSERT_EQ(b->listen_addrs().size(), 1u);
  EXPECT_FALSE(quic_can_dial(b->listen_addrs()[0]));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(taken.to_string()), std::string::npos) << warnings[0];
  }
  // Not tolerated: the host does not start.
  HostOptions opts;
  opts.identity = PrivateKey::generate();
  opts.listen_addrs = {maddr("/ip4/127.0.0.1/tcp/0"), taken};
  opts.tolerate_listen_failures = false;
  auto c = Host::create(ioc_.get_executor(), std::move(opts));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find(taken.to_string()), std::string::npos) << c.error().message();
}

}  // namespace
}  // namespace kb::p2p
