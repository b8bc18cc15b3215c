// The dial strategy's pieces, "known_hosts.json", the relay limit, and reaching a home
// through its saved row or a DHT.
#include <gtest/gtest.h>

#include "internal/node/testing/two_nodes.hpp"
#include "internal/node/reach/dial.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/wire/text.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using testing::TwoNodes;

p2p::Multiaddr ma(std::string_view text) {
  auto a = p2p::Multiaddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : p2p::Multiaddr{};
}

p2p::PeerId newPeer() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()); }

p2p::ConnectionInfo conn(const p2p::PeerId& peer, std::string_view remote, bool limited) {
  p2p::ConnectionInfo c;
  c.peer = peer;
  c.remote_addr = ma(remote);
  c.limited = limited;
  return c;
}

TEST(DialPieces, Addresses) {
  const auto relay = newPeer().to_base58();
  const auto circuit = ma("/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit");
  const auto direct = ma("/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(dedupeAddrs({direct, {}, circuit, direct}), (std::vector{direct, circuit}));
  EXPECT_EQ(filterAddrs({direct, circuit}, false), (std::vector{direct, circuit}));
  EXPECT_EQ(filterAddrs({direct, circuit}, true), (std::vector{circuit}));
  EXPECT_EQ(relayIDOfCircuit(circuit), relay);
  EXPECT_EQ(relayIDOfCircuit(direct), "");
  EXPECT_EQ(firstLine("  one  \ntwo"), "one");
  EXPECT_EQ(firstLine("  untouched "), "  untouched ");
}

TEST(DialPieces, Connections) {
  const auto peer = newPeer();
  const std::string circuit = "/ip4/1.2.3.4/tcp/4001/p2p/" + newPeer().to_base58() + "/p2p-circuit";
  const auto relayedFree = conn(peer, circuit, false);
  const auto relayedLimited = conn(peer, circuit, true);
  const auto directLimited = conn(peer, "/ip4/10.0.0.1/tcp/4001", true);
  const auto quic6 = conn(peer, "/ip6/::1/udp/4001/quic-v1", false);

  EXPECT_FALSE(onlyRelayed({}));
  EXPECT_TRUE(onlyRelayed({relayedFree, relayedLimited}));
  EXPECT_FALSE(onlyRelayed({relayedFree, quic6}));
  EXPECT_EQ(bestConn({relayedFree, directLimited})->remote_addr, directLimited.remote_addr);
  EXPECT_FALSE(bestConn({}));
  EXPECT_EQ(connDesc(std::nullopt), "none");
  EXPECT_EQ(connDesc(relayedLimited), "relayed,limited " + circuit);
  EXPECT_EQ(connDesc(quic6), "direct /ip6/::1/udp/4001/quic-v1");
  EXPECT_EQ(connKinds({relayedFree, directLimited, quic6}), "relay,tcp,ipv6/quic");
  EXPECT_EQ(connPath({relayedLimited, relayedFree}), "relayed (limited)");
  EXPECT_EQ(connPath({relayedFree, relayedLimited}), "relayed");
  EXPECT_EQ(connPath({relayedFree, directLimited, quic6}), "direct tcp+ipv6/quic");
  EXPECT_EQ(connPath({}), "");
}

TEST(RelayLimit, OnlyPublicLimitedRelaysAreRefused) {
  const auto peer = newPeer();
  const auto publicRelay = newPeer().to_base58(), ownRelay = newPeer().to_base58(), hinted = newPeer().to_base58(),
             known = newPeer().to_base58();
  auto via = [&](const std::string& relay, bool limited) {
    return conn(peer, "/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit", limited);
  };
  NoteHintRelays(peer, {ma("/ip4/5.6.7.8/tcp/1/p2p/" + hinted + "/p2p-circuit")});
  setKnownRelays(peer.to_base58(), {known});
  const std::vector<std::string> statics{ownRelay};

  EXPECT_TRUE(checkRelayLimit(via(publicRelay, true), 98304, statics));
  auto refused = checkRelayLimit(via(publicRelay, true), 98305, statics);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRelayLimited));
  EXPECT_EQ(refused.error().message(),
            "relay_limited: file too large for a public relay connection (98305 bytes, limit about 96 KiB): needs a "
            "direct connection or your own relay");
  for (const auto& own : {ownRelay, hinted, known}) EXPECT_TRUE(checkRelayLimit(via(own, true), 1 << 30, statics));
  EXPECT_TRUE(checkRelayLimit(via(publicRelay, false), 1 << 30, statics)) << "an unlimited relay has no limit";
}

class KnownHosts : public testing::TempDir {};

TEST_F(KnownHosts, FileRoundTrip) {
  std::vector<KnownHost> rows;
  for (int i = 0; i < 70; ++i) {
    rows.push_back({.id = "peer" + std::to_string(i), .addrs = {}, .relays = {}, .updated = 1000 + i});
  }
  rows[69].addrs = {"/ip4/1.2.3.4/tcp/1"};
  rows[69].relays = {"relayA"};
  const std::string text = encodeKnown(rows);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"peer69\",\n    \"addrs\": [\n      \"/ip4/1.2.3.4/tcp/1\"\n    ],\n"
                               "    \"relays\": [\n      \"relayA\"\n    ],\n    \"updated\": 1069\n  },\n"
                               "  {\n    \"id\": \"peer68\",\n    \"addrs\": null,\n    \"updated\": 1068\n  },"))
      << text;
  ASSERT_TRUE(util::write_file(dir / "known_hosts.json", text));
  const auto back = loadKnown(dir);
  EXPECT_EQ(back.size(), 64u) << "the oldest rows are pushed out";
  EXPECT_FALSE(back.contains("peer5"));
  EXPECT_EQ(back.at("peer69").relays, std::vector<std::string>{"relayA"});

  ASSERT_TRUE(util::write_file(dir / "known_hosts.json", "{not json"));
  EXPECT_TRUE(loadKnown(dir).empty());
  EXPECT_TRUE(fs::exists(dir / "known_hosts.json.bad")) << "a damaged file is kept aside";
}

class Reaching : public TwoNodes {};

// A home reached once with its address is found again through its saved row.
TEST_F(Reaching, SavedRowServesTheNextCall) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->PeerID()});
  ASSERT_TRUE(home->StartHost());
  ASSERT_TRUE(await(visitor->SendMessage(home->PeerID(), loopback(*home), "first")));

  auto rows = loadKnown(dir / "visitor");
  ASSERT_TRUE(rows.contains(home->PeerID().to_base58()));
  const auto& row = rows.at(home->PeerID().to_base58());
  ASSERT_FALSE(row.addrs.empty());
  EXPECT_EQ(row.addrs[0].rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << "the connection's address comes first";
  for (const auto& a : row.addrs) {
    if (a.find("127.0.0.1") != std::string::npos) EXPECT_EQ(a, loopback(*home)[0].to_string());
  }
  EXPECT_GT(row.updated, 0);

  auto host = *visitor->dialHost();
  host->close_peer(home->PeerID());
  for (int i = 0; i < 100 && host->connectedness(home->PeerID()) != p2p::Connectedness::NotConnected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto again = await(visitor->SendMessageToPeer(" " + home->PeerID().to_base58() + " ", "by id"));
  ASSERT_TRUE(again) << again.error().message();
  const auto last = events("visitor").withKey("ev.connected").back().Text;
  EXPECT_NE(last.find("(saved-addrs)"), std::string::npos) << last;
}

TEST_F(Reaching, NothingKnown) {
  auto visitor = make("visitor");
  auto home = make("home");
  auto r = await(visitor->SendMessage(home->PeerID(), {}, "hello?"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConnectFailed));
  EXPECT_EQ(r.error().message(), "connect failed: no known address for " + home->PeerID().to_base58());
  EXPECT_EQ(events("visitor").withKey("ev.sendmsgfail").size(), 1u);
}

// The DHT step, through a routing that knows the home's address.
struct FakeRouting final : PeerRouting {
  Task<void> waitBootstrap(p2p::Host&, Clock::duration) override { co_return; }
  Task<Result<PeerAddrInfo>> findPeer(p2p::Host&, p2p::PeerId peer) override {
    ++asked;
    if (peer != record.ID) co_return fail("not found");
    co_return record;
  }
  Task<Result<std::vector<PeerAddrInfo>>> findProviders(p2p::Host&, p2p::Cid key) override {
    keys.push_back(key);
    co_return std::vector<PeerAddrInfo>{};
  }
  PeerAddrInfo record;
  std::atomic<int> asked{0};
  std::vector<p2p::Cid> keys;
};

TEST_F(Reaching, FoundThroughTheDht) {
  auto routing = std::make_shared<FakeRouting>();
  Options o;
  o.Routing = routing;
  auto visitor = make("visitor", o);
  auto home = make("home", {}, {visitor->PeerID()});
  ASSERT_TRUE(home->StartHost());
  routing->record = {home->PeerID(), loopback(*home)};

  auto r = await(visitor->SendMessage(home->PeerID(), {}, "found you"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(events("visitor").withKey("ev.connected").back().Text.find("(dht-findpeer)"), std::string::npos);
  const auto found = events("visitor").withText("[DIAL] found ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Text, "[DIAL] found " + shortId(home->PeerID()) + " via dht-findpeer (1 addrs)");
  const std::string key = "fernhold/host/v1/" + home->PeerID().to_base58();
  const auto want = p2p::Multihash::sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  for (const auto& k : routing->keys) EXPECT_EQ(k.hash, want);
}

}  // namespace
}  // namespace kb::node
