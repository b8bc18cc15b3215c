// Two of our hosts on loopback: connections, streams, identify, ping, limits and events,
// the same over TCP (Noise or TLS, yamux) and over QUIC; then what only TCP does.
#include "internal/p2p/host/host.hpp"

#include <gtest/gtest.h>

#include <future>

#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::maddr;

// A transport the hosts listen and dial on, and what their connections then report.
struct Transport {
  std::string name;
  std::string ip4, ip6;  // loopback listen addresses, port 0
  std::string transport, security, muxer;
  bool dials_from_listen_port;  // the peer sees the dialer's listen address
};

const Transport kTcp{"tcp", "/ip4/127.0.0.1/tcp/0", "/ip6/::1/tcp/0", "tcp", "/noise", "/yamux/1.0.0", false};
const Transport kQuic{"quic", "/ip4/127.0.0.1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1", "quic-v1", "/tls/1.0.0", "",
                      true};

class HostOverTransport : public testing::LoopbackHosts, public ::testing::WithParamInterface<Transport> {
 protected:
  // A host listening on the transport under test, on IPv4 loopback unless told otherwise.
  std::shared_ptr<Host> host(const std::function<void(HostOptions&)>& tweak = {}) {
    return make_host({maddr(GetParam().ip4)}, tweak);
  }

  // Records the peer connectedness changes `h` publishes.
  struct Seen {
    std::mutex mu;
    std::vector<Connectedness> changes;
    std::vector<Connectedness> get() {
      std::lock_guard lk(mu);
      return changes;
    }
  };
  void record(const std::shared_ptr<Host>& h, Seen& seen) {
    h->subscribe([&seen](const HostEvent& ev) {
      if (auto* c = std::get_if<PeerConnectednessChanged>(&ev)) {
        std::lock_guard lk(seen.mu);
        seen.changes.push_back(c->connectedness);
      }
    });
  }
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

INSTANTIATE_TEST_SUITE_P(Transports, HostOverTransport, ::testing::Values(kTcp, kQuic),
                         [](const auto& info) { return info.param.name; });

TEST_P(HostOverTransport, ConnectOverIPv4AndIPv6AndExchangeStreams) {
  const Transport& t = GetParam();
  for (const std::string& listen : {t.ip4, t.ip6}) {
    SCOPED_TRACE(listen);
    auto a = make_host({maddr(listen)});
    auto b = make_host({maddr(listen)});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->listen_addrs().size(), 1u);
    const Multiaddr target = b->listen_addrs()[0];
    EXPECT_NE(target.components()[1].value, (Bytes{0, 0})) << "the real port is reported";

    auto c = run(a->connect(b->id(), {target}));
    ASSERT_TRUE(c) << c.error().message();
    const std::string text(100000, 'q');
    auto got = run(echo(a, b->id(), text));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, text);

    auto conns = a->connections(b->id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].direction, Direction::Outbound);
    EXPECT_EQ(conns[0].transport, t.transport);
    EXPECT_EQ(conns[0].security, t.security);
    EXPECT_EQ(conns[0].muxer, t.muxer);
    EXPECT_FALSE(conns[0].limited);
    EXPECT_EQ(conns[0].remote_addr, target);
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::Connected);
    ASSERT_TRUE(wait_until([&] { return b->connections(a->id()).size() == 1; }));
    const auto in = b->connections(a->id())[0];
    EXPECT_EQ(in.direction, Direction::Inbound);
    EXPECT_EQ(in.transport, t.transport);
    if (t.dials_from_listen_port) {
      EXPECT_EQ(in.remote_addr, a->listen_addrs()[0]);
    }
  }
}

TEST_P(HostOverTransport, IdentifyFillsThePeerStoreAndPingMeasures) {
  auto a = host();
  // b listens on both transports; what it advertises goes through the address factory.
  auto b = make_host({maddr(kTcp.ip4), maddr(kQuic.ip4)}, [](HostOptions& o) {
    o.address_factory = [](std::vector<Multiaddr> addrs) {
      addrs.push_back(maddr("/ip4/203.0.113.7/tcp/4001"));
      return addrs;
    };
  });
  ASSERT_EQ(b->listen_addrs().size(), 2u);
  Multiaddr target;
  for (const auto& addr : b->listen_addrs()) {
    if (quic_can_dial(addr) == (GetParam().transport == kQuic.transport)) target = addr;
  }
  ASSERT_TRUE(run(a->connect(b->id(), {target})));
  ASSERT_TRUE(wait_until([&] { return a->peerstore().supports(b->id(), "/echo/1.0.0"); }));
  EXPECT_TRUE(a->peerstore().supports(b->id(), "/ipfs/ping/1.0.0"));
  EXPECT_EQ(a->peerstore().agent_version(b->id()), "kitebarrow/0.4.0");
  auto known = a->peerstore().addrs(b->id(), Clock::now());
  for (const auto& want : b->listen_addrs()) {
    EXPECT_NE(std::find(known.begin(), known.end(), want), known.end()) << want.to_string();
  }
  EXPECT_NE(std::find(known.begin(), known.end(), maddr("/ip4/203.0.113.7/tcp/4001")), known.end());
  // Both sides know the peer's latency from the connection itself, before any ping.
  EXPECT_TRUE(a->peerstore().latency(b->id()).has_value());
  ASSERT_TRUE(wait_until([&] { return b->peerstore().supports(a->id(), "/ipfs/ping/1.0.0"); }));
  EXPECT_TRUE(b->peerstore().latency(a->id()).has_value());
  // b saw a's connection come from loopback and told it so.
  auto observed = a->peerstore().observed_addrs(Clock::now());
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed[0].addr.components()[0].code, ma::IP4);
  if (GetParam().dials_from_listen_port) {
    EXPECT_EQ(observed[0].addr, a->listen_addrs()[0]);
  }

  auto rtt = run(a->ping(b->id()));
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_TRUE(a->peerstore().latency(b->id()).has_value());
  // Everything above went over the one connection.
  ASSERT_EQ(a->connections(b->id()).size(), 1u);
  EXPECT_EQ(a->connections(b->id())[0].transport, GetParam().transport);
}

TEST_P(HostOverTransport, RefusedProtocolAndRemovedHandler) {
  auto a = host();
  auto b = host();
  ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
  b->remove_stream_handler("/echo/1.0.0");
  auto got = run(echo(a, b->id(), "x"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("protocols not supported"), std::string::npos) << got.error().message();
}

TEST_P(HostOverTransport, WrongIdentityAndSelfAndNoAddresses) {
  auto a = host();
  auto b = host();
  PeerId stranger = PeerId::from_public_key(PrivateKey::generate().public_key());
  auto r = run(a->connect(stranger, b->listen_addrs()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPeerIdMismatch)) << r.error().message();
  EXPECT_TRUE(a->connections().empty());

  EXPECT_FALSE(run(a->connect(a->id(), a->listen_addrs())));
  EXPECT_FALSE(run(a->connect(stranger, {})));
}

TEST_P(HostOverTransport, ClosePeerAndCloseEndConnectionsAndPublishEvents) {
  auto a = host();
  auto b = host();
  Seen seen;
  record(a, seen);
  ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
  ASSERT_TRUE(wait_until([&] { return b->connections(a->id()).size() == 1; }));
  a->close_peer(b->id());
  // The event comes after the connection left the table.
  ASSERT_TRUE(wait_until([&] {
    return seen.get().size() == 2 && a->connections().empty() && b->connections().empty();
  })) << seen.get().size();
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::NotConnected);
  EXPECT_EQ(seen.get(), (std::vector<Connectedness>{Connectedness::Connected, Connectedness::NotConnected}));
  // The connection is gone for good: a new one is made on demand.
  auto got = run(echo(a, b->id(), "again"));
  ASSERT_TRUE(got) << got.error().message();

  // Closing the host ends its connections at the peer too, and its port is free again
  // once its listeners have closed on their executor (the close is handed to it).
  const Multiaddr port = b->listen_addrs()[0];
  b->close();
  ASSERT_TRUE(wait_until([&] { return a->connections().empty(); }));
  std::string refused;
  ASSERT_TRUE(wait_until([&] {
    HostOptions opts;
    opts.identity = PrivateKey::generate();
    opts.listen_addrs = {port};
    opts.tolerate_listen_failures = false;
    auto again = Host::create(ioc_.get_executor(), std::move(opts));
    if (!again) {
      refused = again.error().message();
      return false;
    }
    (*again)->close();
    return true;
  })) << refused;
}

TEST_P(HostOverTransport, ConnectionManagerTrimsUnprotectedPeers) {
  auto hub = host([](HostOptions& o) {
    auto cfg = std::make_shared<ConnManagerConfig>();
    cfg->low_water = 1;
    cfg->high_water = 2;
    cfg->grace_period = 0s;
    o.connmgr = cfg;
  });
  std::vector<std::shared_ptr<Host>> leaves;
  for (int i = 0; i < 3; ++i) leaves.push_back(host());
  hub->connmgr().protect(leaves[0]->id(), "keep");
  // Two connections are within the high water mark and stay.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run(leaves[i]->connect(hub->id(), hub->listen_addrs())));
    ASSERT_TRUE(wait_until([&] { return hub->connectedness(leaves[i]->id()) != Connectedness::NotConnected; }));
  }
  EXPECT_EQ(hub->connections().size(), 2u);
  ASSERT_TRUE(run(leaves[2]->connect(hub->id(), hub->listen_addrs())));
  // Above the high water mark the hub closes down to the low water mark, sparing the
  // protected peer.
  ASSERT_TRUE(wait_until([&] { return hub->connections().size() == 1; })) << hub->connections().size();
  EXPECT_EQ(hub->connections()[0].peer, leaves[0]->id());
}

// A stream that must go over the connection there is never dials: without one, whether
// there never was one or the peer has closed it, it fails at once as closed, and the
// peer's known addresses stay undialled.
TEST_P(HostOverTransport, StreamWithoutDialingTakesOnlyTheConnectionThereIs) {
  const StreamOptions no_dial{.no_dial = true};
  struct Case {
    const char* name;
    bool connect, peer_closes, opens;
  };
  const Case cases[] = {
      {"connected", true, false, true},
      {"known addresses, never connected", false, false, false},
      {"the peer closed the connection", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = host();
    auto b = host();
    a->peerstore().add_addrs(b->id(), b->listen_addrs(), std::chrono::hours(1), Clock::now());
    if (c.connect) ASSERT_TRUE(run(a->connect(b->id(), {})));
    if (c.peer_closes) {
      ASSERT_TRUE(wait_until([&] { return b->connections(a->id()).size() == 1; }));
      b->close_peer(a->id());
      ASSERT_TRUE(wait_until([&] { return a->connections(b->id()).empty(); }));
    }
    auto s = run(a->new_stream(b->id(), {"/echo/1.0.0"}, no_dial));
    ASSERT_EQ(s.has_value(), c.opens) << (s ? "" : s.error().message());
    if (c.opens) {
      run(s->first->close());
      continue;
    }
    EXPECT_TRUE(s.error().is(ErrClosed)) << s.error().message();
    EXPECT_TRUE(a->connections(b->id()).empty()) << "nothing was dialled";
  }
}

// ---- over TCP only -----------------------------------------------------------------------

class HostPair : public testing::LoopbackHosts {};

TEST_F(HostPair, SecureChannelFollowsTheOffers) {
  struct Case {
    std::vector<std::string> dialer, listener;
    std::string expected;
  };
  std::vector<Case> cases{
      {{}, {}, "/noise"},
      {{"/tls/1.0.0"}, {}, "/tls/1.0.0"},
      {{"/noise", "/tls/1.0.0"}, {"/tls/1.0.0"}, "/tls/1.0.0"},
      {{"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto a = make_host({}, [&](HostOptions& o) { o.security = c.dialer; });
    auto b = make_host({maddr("/ip4/127.0.0.1/tcp/0")}, [&](HostOptions& o) { o.security = c.listener; });
    auto r = run(a->connect(b->id(), b->listen_addrs()));
    ASSERT_TRUE(r) << r.error().message();
    auto got = run(echo(a, b->id(), "secured"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "secured");
    EXPECT_EQ(a->connections(b->id())[0].security, c.expected);
    EXPECT_EQ(a->connections(b->id())[0].muxer, "/yamux/1.0.0");
  }
  // No common secure channel: the dial fails.
  auto a = make_host({}, [](HostOptions& o) { o.security = {"/tls/1.0.0"}; });
  auto b = make_host({maddr("/ip4/127.0.0.1/tcp/0")}, [](HostOptions& o) { o.security = {"/noise"}; });
  auto r = run(a->connect(b->id(), b->listen_addrs()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("protocols not supported"), std::string::npos) << r.error().message();
}

TEST_F(HostPair, ListenFailsWhenThePortIsTaken) {
  auto a = make_host();
  auto port = a->listen_addrs()[0].to_string();
  HostOptions opts;
  opts.identity = PrivateKey::generate();
  opts.listen_addrs = {maddr(port)};
  auto b = Host::create(ioc_.get_executor(), std::move(opts));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("IPv4"), std::string::npos) << b.error().message();
}

// Besides the connectedness, which changes with a peer's first and last connection, each
// connection is told of when it joins and when it leaves, in that order.
TEST_F(HostPair, EachConnectionIsPublishedWhenItOpensAndCloses) {
  auto a = make_host();
  auto b = make_host();
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<uint64_t> opened, closed;
  std::promise<void> all_seen;  // the fourth event
  const auto token = a->subscribe([&](const HostEvent& ev) {
    std::lock_guard lk(mu);
    const auto before = seen.size();
    if (const auto* c = std::get_if<PeerConnectednessChanged>(&ev)) {
      seen.push_back(c->connectedness == Connectedness::NotConnected ? "not connected" : "connected");
    } else if (const auto* o = std::get_if<ConnectionOpened>(&ev)) {
      seen.push_back("opened");
      if (o->conn.peer == b->id()) opened.push_back(o->conn.id);
    } else if (const auto* c = std::get_if<ConnectionClosed>(&ev)) {
      seen.push_back("closed");
      if (c->conn.peer == b->id()) closed.push_back(c->conn.id);
    }
    if (before < 4 && seen.size() == 4) all_seen.set_value();
  });
  ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
  const auto conns = a->connections(b->id());
  ASSERT_EQ(conns.size(), 1u);
  a->close_peer(b->id());
  all_seen.get_future().wait();
  a->unsubscribe(token);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"opened", "connected", "closed", "not connected"}));
  EXPECT_EQ(opened, std::vector<uint64_t>{conns[0].id});
  EXPECT_EQ(closed, std::vector<uint64_t>{conns[0].id});
}

TEST_F(HostPair, PeerStreamLimitRefusesExtraInboundStreams) {
  auto b = make_host({maddr("/ip4/127.0.0.1/tcp/0")}, [](HostOptions& o) {
    auto limits = std::make_shared<ResourceLimits>(default_limits());
    limits->peer.streams_inbound = 2;
    o.limits = limits;
  });
  auto a = make_host();
  // Two streams stay open on b; the third is refused.
  b->set_stream_handler("/hold/1.0.0", [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
    uint8_t buf[1];
    co_await s->read_some(buf);
    co_await s->close();
  });
  ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
  std::vector<std::shared_ptr<MuxedStream>> held;
  auto open_hold = [&]() -> Task<Result<std::shared_ptr<MuxedStream>>> {
    std::vector<std::string> protos{"/hold/1.0.0"};
    auto s = co_await a->new_stream(b->id(), std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    co_return s->first;
  };
  // identify's streams are done by now; wait for them so they don't count.
  ASSERT_TRUE(wait_until([&] { return a->peerstore().supports(b->id(), "/hold/1.0.0"); }));
  for (int i = 0; i < 2; ++i) {
    auto s = run(open_hold());
    ASSERT_TRUE(s) << s.error().message();
    held.push_back(*s);
  }
  // The peer is known to speak /hold, so negotiation is lazy: the refusal shows on read.
  auto third = run(open_hold());
  if (third) {
    uint8_t buf[1];
    auto r = run((*third)->read_some(buf));
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(b->resources().peer_usage(a->id()).streams_inbound, 2u);
}

}  // namespace
}  // namespace kb::p2p
