#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/testing/values.hpp"

#include <gtest/gtest.h>

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;

PrivateKey key(uint8_t n) { return *PrivateKey::from_seed(Bytes(32, n)); }
PeerId peer(uint8_t n) { return PeerId::from_public_key(key(n).public_key()); }

using testing::ma;
Multiaddr tcp(int port) { return ma("/ip4/192.0.2.1/tcp/" + std::to_string(port)); }

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(PeerStore, AddressLifetimes) {
  struct Case {
    const char* name;
    Clock::duration ttl;
    Clock::duration still_there, gone;  // ages at which to look
  };
  const Case cases[] = {
      {"temp", kTempAddrTtl, 2min - 1ns, 2min},
      {"recently connected", kRecentlyConnectedAddrTtl, 10min - 1ns, 10min},
      {"connected", kConnectedAddrTtl, 24h * 365 * 100, Clock::duration::max()},
      {"permanent", kPermanentAddrTtl, 24h * 365 * 100, Clock::duration::max()},
  };
  for (const auto& c : cases) {
    PeerStore ps;
    ps.add_addr(peer(1), tcp(1), c.ttl, t0);
    EXPECT_EQ(ps.addrs(peer(1), t0 + c.still_there), std::vector{tcp(1)}) << c.name;
    if (c.gone != Clock::duration::max()) {
      EXPECT_TRUE(ps.addrs(peer(1), t0 + c.gone).empty()) << c.name;
      EXPECT_TRUE(ps.addrs(peer(1), t0).empty()) << c.name << ": an expired address is dropped, not hidden";
    }
  }
  PeerStore ps;
  ps.add_addr(peer(1), tcp(1), Clock::duration::zero(), t0);
  ps.add_addr(peer(1), tcp(2), -1s, t0);
  EXPECT_TRUE(ps.addrs(peer(1), t0).empty()) << "no lifetime adds nothing";
  EXPECT_TRUE(ps.addrs(peer(2), t0).empty());
}

TEST(PeerStore, KnownAddressKeepsTheLaterEnd) {
  PeerStore ps;
  ps.add_addr(peer(1), tcp(1), kRecentlyConnectedAddrTtl, t0);
  ps.add_addr(peer(1), tcp(1), kTempAddrTtl, t0 + 1min);  // ends earlier: ignored
  ps.add_addr(peer(1), tcp(2), kTempAddrTtl, t0);
  ps.add_addr(peer(1), tcp(2), kTempAddrTtl, t0 + 1min);  // refreshed
  EXPECT_EQ(ps.addrs(peer(1), t0 + 2min + 30s), (std::vector{tcp(1), tcp(2)}));
  EXPECT_EQ(ps.addrs(peer(1), t0 + 3min), std::vector{tcp(1)});
  EXPECT_TRUE(ps.addrs(peer(1), t0 + 10min).empty());
}

TEST(PeerStore, DisconnectLowersOnlyConnectedAddresses) {
  PeerStore ps;
  ps.add_addr(peer(1), tcp(1), kConnectedAddrTtl, t0);
  ps.add_addr(peer(1), tcp(2), kPermanentAddrTtl, t0);
  ps.add_addr(peer(1), tcp(3), kConnectedAddrTtl, t0);
  ps.add_addr(peer(1), tcp(3), kPermanentAddrTtl, t0);  // configured too: stays permanent
  ps.add_addr(peer(1), tcp(2), kConnectedAddrTtl, t0);  // and connecting does not lower it
  ps.update_addrs(peer(1), kConnectedAddrTtl, kRecentlyConnectedAddrTtl, t0 + 1h);
  EXPECT_EQ(ps.addrs(peer(1), t0 + 1h + 9min), (std::vector{tcp(1), tcp(2), tcp(3)}));
  EXPECT_EQ(ps.addrs(peer(1), t0 + 1h + 10min), (std::vector{tcp(2), tcp(3)}));
  ps.update_addrs(peer(1), kPermanentAddrTtl, Clock::duration::zero(), t0 + 2h);
  EXPECT_TRUE(ps.addrs(peer(1), t0 + 2h).empty());
}

TEST(PeerStore, AddressesPerPeerAreBounded) {
  PeerStore ps;
  std::vector<Multiaddr> many;
  for (int i = 0; i < int(kMaxAddrsPerPeer); ++i) many.push_back(tcp(1000 + i));
  ps.add_addrs(peer(1), many, kTempAddrTtl, t0);
  ps.add_addr(peer(1), tcp(1), kTempAddrTtl, t0);  // ends no later than any: dropped
  EXPECT_EQ(ps.addrs(peer(1), t0), many);
  ps.add_addr(peer(1), tcp(2), kRecentlyConnectedAddrTtl, t0);  // replaces the first to end
  auto got = ps.addrs(peer(1), t0);
  ASSERT_EQ(got.size(), kMaxAddrsPerPeer);
  EXPECT_EQ(got.back(), tcp(2));
  EXPECT_EQ(std::ranges::count(got, tcp(1000)), 0);
  ps.add_addr(peer(1), tcp(3), kTempAddrTtl, t0 + 2min);  // the old ones expired: room again
  EXPECT_EQ(ps.addrs(peer(1), t0 + 2min), (std::vector{tcp(2), tcp(3)}));
}

TEST(PeerStore, PublicKeys) {
  PeerStore ps;
  EXPECT_EQ(ps.public_key(peer(1)), key(1).public_key()) << "an Ed25519 id carries its key";
  EXPECT_FALSE(ps.set_public_key(peer(1), key(2).public_key())) << "a key of another peer";
  EXPECT_TRUE(ps.set_public_key(peer(1), key(1).public_key()));
  EXPECT_EQ(ps.public_key(peer(1)), key(1).public_key());
  EXPECT_FALSE(ps.public_key(PeerId{}));
}

TEST(PeerStore, ProtocolsAndAgent) {
  PeerStore ps;
  EXPECT_FALSE(ps.supports(peer(1), "/a"));
  ps.set_protocols(peer(1), {"/a", "/b", "/a"});
  EXPECT_EQ(ps.protocols(peer(1)), (std::vector<std::string>{"/a", "/b"}));
  std::vector<std::string> more{"/b", "/c"};
  ps.add_protocols(peer(1), more);
  EXPECT_EQ(ps.protocols(peer(1)), (std::vector<std::string>{"/a", "/b", "/c"}));
  ps.set_protocols(peer(1), {"/c"});
  EXPECT_TRUE(ps.supports(peer(1), "/c"));
  EXPECT_FALSE(ps.supports(peer(1), "/a")) << "set replaces";
  EXPECT_FALSE(ps.supports(peer(2), "/c"));

  EXPECT_EQ(ps.agent_version(peer(1)), "");
  ps.set_agent_version(peer(1), "js-libp2p/1.0");
  EXPECT_EQ(ps.agent_version(peer(1)), "js-libp2p/1.0");
}

TEST(PeerStore, ObservedAddressesCountDistinctRecentPeers) {
  PeerStore ps;
  auto a = ma("/ip4/203.0.113.5/tcp/4001"), b = ma("/ip4/203.0.113.5/tcp/5555");
  ps.set_observed_addr(peer(1), b, t0);
  ps.set_observed_addr(peer(1), a, t0 + 1min);  // replaces peer 1's earlier report
  ps.set_observed_addr(peer(2), a, t0);
  ps.set_observed_addr(peer(3), b, t0 + 5min);
  ps.set_observed_addr(peer(4), ma("/ip4/198.51.100.1/tcp/1"), t0 - 20min);  // too old
  EXPECT_EQ(ps.observed_addrs(t0 + 9min), (std::vector<ObservedAddr>{{a, 2}, {b, 1}}));
  EXPECT_EQ(ps.observed_addrs(t0 + 10min + 30s), (std::vector<ObservedAddr>{{a, 1}, {b, 1}}));
}

TEST(PeerStore, LatencyMovingAverage) {
  struct Case {
    std::vector<int64_t> samples_ns;
    int64_t want_ns;
  };
  const Case cases[] = {
      {{1000}, 1000},        // the first sample as it is
      {{1000, 2000}, 1100},  // 0.1 * 2000 + 0.9 * 1000
      {{1000, 2000, 0}, 990}, {{5'000'000, 5'000'000}, 5'000'000},
      {{100, -50, 200}, 110},  // negative samples are ignored
  };
  for (const auto& c : cases) {
    PeerStore ps;
    for (auto s : c.samples_ns) ps.record_latency(peer(1), std::chrono::nanoseconds(s));
    ASSERT_TRUE(ps.latency(peer(1)));
    EXPECT_EQ(ps.latency(peer(1))->count(), c.want_ns) << c.samples_ns.size() << " samples";
  }
  EXPECT_FALSE(PeerStore{}.latency(peer(1)));
}

}  // namespace
}  // namespace kb::p2p
