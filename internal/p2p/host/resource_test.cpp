#include "internal/p2p/host/resource.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kb::p2p {
namespace {

PeerId seeded_peer(int n) {
  Bytes seed(32, 0);
  seed[0] = static_cast<uint8_t>(n);
  seed[1] = static_cast<uint8_t>(n >> 8);
  return PeerId::from_public_key(PrivateKey::from_seed(seed)->public_key());
}

constexpr auto In = Direction::Inbound;
constexpr auto Out = Direction::Outbound;
constexpr uint64_t MiB = 1 << 20;

// Takes one more unit of some resource; the scopes taken are kept until the end.
struct Taker {
  explicit Taker(ResourceManager& m) : rm(m) {}
  ResourceManager& rm;
  std::vector<ConnectionScope> conns;
  std::vector<StreamScope> streams;
  int next_peer = 1;

  // A connection whose peer is not known yet.
  Result<void> transient_conn(Direction d, bool fd = false) {
    auto c = rm.open_connection(d, fd);
    if (!c) return std::unexpected(c.error());
    conns.push_back(std::move(*c));
    return {};
  }
  // A connection to `p` (0: a new peer each time).
  Result<void> peer_conn(Direction d, int p, bool fd = false) {
    auto c = rm.open_connection(d, fd);
    if (!c) return std::unexpected(c.error());
    if (auto r = rm.set_peer(*c, seeded_peer(p ? p : next_peer++)); !r) return r;
    conns.push_back(std::move(*c));
    return {};
  }
  Result<void> stream(Direction d, int p, bool negotiate) {
    auto s = rm.open_stream(seeded_peer(p ? p : next_peer++), d);
    if (!s) return std::unexpected(s.error());
    if (negotiate) s->negotiated();
    streams.push_back(std::move(*s));
    return {};
  }
};

using Op = std::function<Result<void>(Taker&)>;

// Repeats `op` until it fails; gives how many times it worked and the failure.
std::pair<int, Error> fill(Taker& t, const Op& op, int most = 10000) {
  for (int n = 0; n < most; ++n) {
    if (auto r = op(t); !r) return {n, r.error()};
  }
  return {most, Error("never refused")};
}

TEST(ResourceManager, Caps) {
  struct Case {
    const char* name;
    ResourceLimits limits;
    Op op;
    int allowed;
    const char* scope;
  };
  const auto hard = hardened_limits();
  const auto def = default_limits();
  const auto few_fds = [] {
    ResourceLimits l;
    l.system.fds = 3;
    l.transient.fds = 2;
    return l;
  }();
  const Case cases[] = {
      // The server host's table.
      {"system inbound conns", hard, [](Taker& t) { return t.peer_conn(In, 0); }, 96, "system"},
      {"system outbound conns", hard, [](Taker& t) { return t.peer_conn(Out, 0); }, 96, "system"},
      {"system conns in all", hard, [](Taker& t) { return t.peer_conn(t.next_peer % 2 ? In : Out, 0); }, 192, "system"},
      {"system inbound streams", hard, [](Taker& t) { return t.stream(In, 0, true); }, 256, "system"},
      {"system outbound streams", hard, [](Taker& t) { return t.stream(Out, 0, true); }, 256, "system"},
      {"transient inbound conns", hard, [](Taker& t) { return t.transient_conn(In); }, 64, "transient"},
      {"transient outbound conns keep the default", hard, [](Taker& t) { return t.transient_conn(Out); }, 64,
       "transient"},
      {"transient inbound streams", hard, [](Taker& t) { return t.stream(In, 0, false); }, 64, "transient"},
      {"peer inbound conns", hard, [](Taker& t) { return t.peer_conn(In, 1); }, 8, "peer"},
      {"peer outbound conns keep the default", hard, [](Taker& t) { return t.peer_conn(Out, 1); }, 8, "peer"},
      {"peer inbound streams", hard, [](Taker& t) { return t.stream(In, 1, true); }, 32, "peer"},
      {"peer outbound streams stop at the total", hard, [](Taker& t) { return t.stream(Out, 1, true); }, 64, "peer"},
      // The stack's defaults.
      {"default system inbound conns", def, [](Taker& t) { return t.peer_conn(In, 0); }, 128, "system"},
      {"default transient inbound conns", def, [](Taker& t) { return t.transient_conn(In); }, 32, "transient"},
      {"default transient outbound streams", def, [](Taker& t) { return t.stream(Out, 0, false); }, 512, "transient"},
      {"default peer inbound streams", def, [](Taker& t) { return t.stream(In, 1, true); }, 256, "peer"},
      // File descriptors: connections that use none do not count.
      {"system fds", few_fds, [](Taker& t) { return t.peer_conn(In, 0, t.next_peer % 2 == 0); }, 7, "system"},
      {"transient fds", few_fds, [](Taker& t) { return t.transient_conn(Out, true); }, 2, "transient"},
  };
  for (const auto& c : cases) {
    ResourceManager rm(c.limits);
    Taker t(rm);
    auto [n, err] = fill(t, c.op);
    EXPECT_EQ(n, c.allowed) << c.name;
    EXPECT_TRUE(err.is(ErrResourceLimitExceeded)) << c.name << ": " << err.message();
    EXPECT_NE(err.message().find(std::string(c.scope) + " scope"), std::string::npos)
        << c.name << ": " << err.message();
  }
}

TEST(ResourceManager, UnlimitedNeverRefuses) {
  ResourceManager rm(ResourceLimits{});
  Taker t(rm);
  EXPECT_EQ(fill(
                t, [](Taker& t) { return t.peer_conn(In, 1, true); }, 2000)
                .first,
            2000);
  EXPECT_EQ(fill(
                t, [](Taker& t) { return t.stream(In, 1, false); }, 2000)
                .first,
            2000);
  EXPECT_TRUE(rm.reserve_memory(seeded_peer(1), kUnlimited - 1));
}

TEST(ResourceManager, TotalsCountBothDirections) {
  ResourceManager rm(hardened_limits());
  Taker t(rm);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(t.stream(In, 1, true));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(t.stream(Out, 1, true));
  EXPECT_FALSE(t.stream(Out, 1, true)) << "64 streams for the peer in all";
  EXPECT_TRUE(t.stream(Out, 2, true)) << "another peer has its own scope";
}

TEST(ResourceManager, ReleaseGivesEverythingBack) {
  ResourceManager rm(hardened_limits());
  {
    Taker t(rm);
    ASSERT_TRUE(t.transient_conn(In, true));
    ASSERT_TRUE(t.peer_conn(Out, 1, true));
    ASSERT_TRUE(t.stream(In, 1, false));
    ASSERT_TRUE(t.stream(Out, 1, true));
    EXPECT_EQ(
        rm.system_usage(),
        (ScopeUsage{.streams_inbound = 1, .streams_outbound = 1, .conns_inbound = 1, .conns_outbound = 1, .fds = 2}));
    EXPECT_EQ(rm.transient_usage(), (ScopeUsage{.streams_inbound = 1, .conns_inbound = 1, .fds = 1}));
    EXPECT_EQ(rm.peer_usage(seeded_peer(1)),
              (ScopeUsage{.streams_inbound = 1, .streams_outbound = 1, .conns_outbound = 1, .fds = 1}));

    // Moving a scope hands over the reservation; only the last owner gives it back.
    ConnectionScope moved = std::move(t.conns.back());
    t.conns.pop_back();
    EXPECT_EQ(rm.system_usage().conns(), 2u);
    moved.release();
    moved.release();
    EXPECT_EQ(rm.system_usage().conns(), 1u);
  }
  EXPECT_EQ(rm.system_usage(), ScopeUsage{});
  EXPECT_EQ(rm.transient_usage(), ScopeUsage{});
  EXPECT_EQ(rm.peer_usage(seeded_peer(1)), ScopeUsage{});
}

TEST(ResourceManager, RefusedPeerLeavesTheConnectionTransient) {
  ResourceManager rm(hardened_limits());
  Taker t(rm);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(t.peer_conn(In, 1));
  auto c = rm.open_connection(In, true);
  ASSERT_TRUE(c);
  auto r = rm.set_peer(*c, seeded_peer(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrResourceLimitExceeded));
  EXPECT_EQ(rm.transient_usage(), (ScopeUsage{.conns_inbound = 1, .fds = 1}));
  EXPECT_FALSE(c->peer());
  c->release();
  EXPECT_EQ(rm.transient_usage(), ScopeUsage{});
  EXPECT_EQ(rm.system_usage().conns(), 8u);
}

// The system's inbound cap counts connections whose peer is known: connections still in
// their handshake do not eat into it, and a protected peer passes it (not its own limits).
TEST(ResourceManager, InboundCapCountsKnownPeers) {
  ResourceManager rm(hardened_limits());
  Taker t(rm);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.transient_conn(In, true));
  EXPECT_EQ(fill(t, [](Taker& t) { return t.peer_conn(In, 0, true); }).first, 96);

  auto waiting = rm.open_connection(In, true);
  ASSERT_TRUE(waiting) << "a full system scope still lets a handshake start";
  auto refused = rm.set_peer(*waiting, seeded_peer(500));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("system scope: inbound connections"), std::string::npos)
      << refused.error().message();
  ASSERT_TRUE(rm.set_peer(*waiting, seeded_peer(500), true)) << "a protected peer passes the cap";
  EXPECT_EQ(rm.system_usage().conns_inbound, 40u + 97u);

  for (int i = 0; i < 7; ++i) {
    auto c = rm.open_connection(In, true);
    ASSERT_TRUE(c);
    ASSERT_TRUE(rm.set_peer(*c, seeded_peer(500), true));
    t.conns.push_back(std::move(*c));
  }
  auto ninth = rm.open_connection(In, true);
  ASSERT_TRUE(ninth);
  auto over = rm.set_peer(*ninth, seeded_peer(500), true);
  ASSERT_FALSE(over) << "the peer's own limit still holds";
  EXPECT_NE(over.error().message().find("peer scope"), std::string::npos) << over.error().message();

  // Protected connections count as well: strangers wait until all known ones are below it.
  ninth->release();
  waiting->release();
  t.conns.resize(40 + 96);  // the protected peer's other seven go
  auto again = rm.open_connection(In, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(rm.set_peer(*again, seeded_peer(501))) << "96 known";
  t.conns.erase(t.conns.begin() + 40);
  EXPECT_TRUE(rm.set_peer(*again, seeded_peer(501)));
}

// A connection that arrives with its peer proven (QUIC) takes no transient place: it gets
// in with those full, and meets the caps set_peer applies.
TEST(ResourceManager, ProvenConnectionsAreNeverTransient) {
  ResourceManager rm(hardened_limits());
  Taker t(rm);
  EXPECT_EQ(fill(t, [](Taker& t) { return t.peer_conn(In, 0); }).first, 96);
  EXPECT_EQ(fill(t, [](Taker& t) { return t.transient_conn(In, true); }).first, 64);

  auto stranger = rm.open_proven_connection(In, false, seeded_peer(500));
  ASSERT_FALSE(stranger) << "96 known";
  EXPECT_NE(stranger.error().message().find("system scope: inbound connections"), std::string::npos)
      << stranger.error().message();
  std::vector<ConnectionScope> held;
  for (int i = 0; i < 8; ++i) {
    auto c = rm.open_proven_connection(In, false, seeded_peer(501), true);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    EXPECT_EQ(c->peer(), seeded_peer(501));
    held.push_back(std::move(*c));
  }
  auto ninth = rm.open_proven_connection(In, false, seeded_peer(501), true);
  ASSERT_FALSE(ninth) << "the peer's own limit still holds";
  EXPECT_NE(ninth.error().message().find("peer scope"), std::string::npos) << ninth.error().message();
  EXPECT_EQ(rm.transient_usage().conns_inbound, 64u);
  EXPECT_EQ(rm.peer_usage(seeded_peer(501)).conns_inbound, 8u);
  EXPECT_EQ(rm.system_usage().conns_inbound, 96u + 64u + 8u);

  held.clear();
  EXPECT_EQ(rm.peer_usage(seeded_peer(501)), ScopeUsage{});
  EXPECT_EQ(rm.system_usage().conns_inbound, 96u + 64u);
}

TEST(ResourceManager, SetPeerMisuse) {
  ResourceManager rm, other;
  auto c = rm.open_connection(Out, false);
  ASSERT_TRUE(c);
  EXPECT_FALSE(other.set_peer(*c, seeded_peer(1))) << "a scope of another manager";
  EXPECT_TRUE(rm.set_peer(*c, seeded_peer(1)));
  EXPECT_FALSE(rm.set_peer(*c, seeded_peer(2))) << "the peer is set once";
  c->release();
  EXPECT_FALSE(rm.set_peer(*c, seeded_peer(1))) << "released";
  EXPECT_EQ(rm.peer_usage(seeded_peer(2)), ScopeUsage{});
}

TEST(ResourceManager, NegotiatedStreamsLeaveTheTransientScope) {
  ResourceManager rm(hardened_limits());
  Taker t(rm);
  EXPECT_EQ(fill(t, [](Taker& t) { return t.stream(In, 0, false); }).first, 64);
  t.streams.front().negotiated();
  t.streams.front().negotiated();  // once only
  EXPECT_EQ(rm.transient_usage().streams_inbound, 63u);
  EXPECT_TRUE(t.stream(In, 0, false));
  EXPECT_FALSE(t.stream(In, 0, false));
}

TEST(ResourceManager, Memory) {
  ResourceManager rm(hardened_limits());
  EXPECT_TRUE(rm.reserve_memory(seeded_peer(1), 64 * MiB));
  auto over = rm.reserve_memory(seeded_peer(1), 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("peer scope: memory"), std::string::npos) << over.error().message();
  EXPECT_FALSE(rm.reserve_memory(seeded_peer(2), kUnlimited)) << "no overflow past the limit";
  for (int p = 2; p <= 4; ++p) EXPECT_TRUE(rm.reserve_memory(seeded_peer(p), 64 * MiB));
  auto system = rm.reserve_memory(seeded_peer(5), 1);
  ASSERT_FALSE(system);
  EXPECT_NE(system.error().message().find("system scope: memory"), std::string::npos) << system.error().message();

  rm.release_memory(seeded_peer(1), 16 * MiB);
  EXPECT_EQ(rm.peer_usage(seeded_peer(1)).memory, 48 * MiB);
  rm.release_memory(seeded_peer(1), 1024 * MiB);  // more than it holds
  rm.release_memory(seeded_peer(9), 1024 * MiB);  // nothing held at all
  EXPECT_EQ(rm.peer_usage(seeded_peer(1)).memory, 0u);
  EXPECT_EQ(rm.system_usage().memory, 3 * 64 * MiB) << "others' reservations are untouched";
  EXPECT_TRUE(rm.reserve_memory(seeded_peer(5), 1));
}

TEST(ResourceManager, ScopesOutliveTheManager) {
  ConnectionScope c;
  StreamScope s;
  {
    ResourceManager rm;
    c = std::move(*rm.open_connection(In, true));
    s = std::move(*rm.open_stream(seeded_peer(1), Out));
  }
  EXPECT_TRUE(c.valid());
  c.release();
  s.release();
  EXPECT_FALSE(c.valid());
}

}  // namespace
}  // namespace kb::p2p
