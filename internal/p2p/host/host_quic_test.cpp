// Two of our hosts over QUIC, where QUIC differs from TCP: the dialer's socket, stream
// credit and connection limits, a taken UDP port, and dialling with a mix of TCP and QUIC
// addresses. What both transports do alike is in host_test.cpp.
#include <gtest/gtest.h>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::maddr;

class QuicHostPair : public testing::LoopbackHosts {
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

TEST_F(QuicHostPair, DialerWithoutAQuicListenerDialsFromASocketOfItsOwn) {
  auto a = make_host();  // TCP only
  auto b = make_host({maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  ASSERT_TRUE(a && b);
  const Multiaddr target = b->listen_addrs()[0];
  auto r = run(a->connect(b->id(), {target}));
  ASSERT_TRUE(r) << r.error().message();
  auto got = run(echo(a, b->id(), std::string(100000, 'q')));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string(100000, 'q'));
  auto conns = a->connections(b->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].transport, "quic-v1");
  EXPECT_EQ(conns[0].remote_addr, target);
  ASSERT_TRUE(wait_until([&] { return b->connections(a->id()).size() == 1; }));
  EXPECT_EQ(b->connections(a->id())[0].transport, "quic-v1");
}

TEST_F(QuicHostPair, ConnectUsesWhicheverAddressWorks) {
  auto b = make_host({maddr("/ip4/127.0.0.1/tcp/0"), maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
  auto tcp = *first_tcp(b->listen_addrs());
  auto quic = *first_quic(b->listen_addrs());
  // Addresses nobody listens on: a closed TCP port, a UDP port nothing answers on, and
  // b's QUIC address under another peer id.
  auto dead_tcp = testing::closed_tcp_addr();
  auto dead_quic = testing::closed_quic_addr();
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
  auto fourth = run(open_hold());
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
  // b lets go of the refused connection on its own strand, after a has seen it close.
  ASSERT_TRUE(wait_until([&] { return b->connections().empty() && b->resources().system_usage().conns_inbound == 0; }))
      << b->connections().size() << " connections, " << b->resources().system_usage().conns_inbound << " counted";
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
