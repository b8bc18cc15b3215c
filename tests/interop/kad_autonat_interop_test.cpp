// Our DHT client against a DHT of JavaScript nodes in server mode on loopback, and our
// AutoNAT client against the JavaScript AutoNAT server.
#include <gtest/gtest.h>

#include <thread>

#include "internal/p2p/autonat/autonat.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/kad/kad.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/testing/js_peer.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::JsPeer;

class JsNetwork : public testing::LoopbackHosts {
 protected:
  void SetUp() override {
    LoopbackHosts::SetUp();
    host_ = make_host();
  }

  void TearDown() override {
    if (an_) an_->close();
    if (dht_) dht_->close();
    an_.reset();
    dht_.reset();
    js_.clear();
    LoopbackHosts::TearDown();
  }

  JsPeer& start_js(std::vector<std::string> args) {
    auto js = JsPeer::start(std::move(args));
    EXPECT_TRUE(js) << js.error().message();
    if (!js) std::abort();
    js_.push_back(std::move(*js));
    return *js_.back();
  }

  json command(JsPeer& js, const json& cmd, std::chrono::seconds timeout = util::testing::kHangGuard) {
    auto r = js.command(cmd, timeout);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return json{{"ok", false}};
    EXPECT_TRUE((*r)["ok"].get<bool>()) << cmd.dump() << " -> " << r->dump();
    return *r;
  }

  static PeerAddrs record(const JsPeer& js) {
    PeerAddrs p{*PeerId::parse(js.peer_id()), {}};
    for (const auto& a : js.addrs()) p.addrs.push_back(Multiaddr::parse(a)->split_peer().first);
    return p;
  }

  std::shared_ptr<Host> host_;
  util::WorkerPool workers_{1};  // goes before the hosts' io_context
  std::vector<std::unique_ptr<JsPeer>> js_;
  std::shared_ptr<Dht> dht_;
  std::shared_ptr<AutoNat> an_;
};

TEST_F(JsNetwork, DhtBootstrapProvideFindProvidersAndPeers) {
  constexpr int kNodes = 4;
  for (int i = 0; i < kNodes; ++i) start_js({"--dht"});
  // The JavaScript nodes know each other; ours knows only the first.
  for (int i = 0; i < kNodes; ++i) {
    for (int j = i + 1; j < kNodes; ++j) command(*js_[i], {{"cmd", "dial"}, {"addr", js_[j]->addrs()[0]}});
  }
  for (auto& js : js_) command(*js, {{"cmd", "dht_wait"}, {"min", kNodes - 1}});

  DhtOptions opts;
  opts.bootstrap_peers = std::vector<PeerAddrs>{record(*js_[0])};
  opts.txt_resolver = [](const std::string&) -> Result<std::vector<std::string>> { return fail("no DNS in tests"); };
  opts.workers = &workers_;
  opts.log = [](std::string line) { fprintf(stderr, "[dht] %s\n", line.c_str()); };
  auto d = Dht::create(ioc_.get_executor(), host_, opts);
  ASSERT_TRUE(d) << d.error().message();
  dht_ = *d;
  auto report = run(dht_->bootstrap());
  EXPECT_EQ(report.reached, 1u);
  EXPECT_EQ(report.total, 1u);
  EXPECT_EQ(dht_->routing_table_size(), static_cast<size_t>(kNodes));
  // Client mode: we never offer the DHT protocol ourselves.
  auto protos = host_->protocols();
  EXPECT_EQ(std::find(protos.begin(), protos.end(), std::string(kKadProtocol)), protos.end());

  // Our provider record, found by a JavaScript node that we never talked to directly.
  Cid ours{kCodecRaw, Multihash::sha256(Bytes{'o', 'u', 'r', 's'})};
  auto provided = run(dht_->provide(ours));
  ASSERT_TRUE(provided) << provided.error().message();
  auto found = command(*js_[kNodes - 1], {{"cmd", "dht_find_providers"}, {"cid", ours.to_string()}});
  bool seen = false;
  for (const auto& p : found["providers"]) {
    if (p["peer"] == host_->id().to_base58()) seen = !p["addrs"].empty();
  }
  EXPECT_TRUE(seen) << found.dump();

  // A JavaScript node's record, found by us as it streams in.
  Cid theirs{kCodecRaw, Multihash::sha256(Bytes{'t', 'h', 'e', 'i', 'r', 's'})};
  command(*js_[2], {{"cmd", "dht_provide"}, {"cid", theirs.to_string()}});
  std::vector<PeerAddrs> providers;
  auto r = run(dht_->find_providers(theirs, 1, [&](const PeerAddrs& p) {
    providers.push_back(p);
    return true;
  }));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].id.to_base58(), js_[2]->peer_id());
  EXPECT_FALSE(providers[0].addrs.empty());

  // A peer lookup of a node we are not connected to.
  PeerId target = *PeerId::parse(js_[kNodes - 1]->peer_id());
  host_->close_peer(target);
  auto peer = run(dht_->find_peer(target));
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->id, target);
  auto want = record(*js_[kNodes - 1]).addrs;
  for (const auto& a : want)
    EXPECT_NE(std::find(peer->addrs.begin(), peer->addrs.end(), a), peer->addrs.end()) << a.to_string();
}

TEST_F(JsNetwork, AutoNatV1AgainstTheJavaScriptServer) {
  auto& js = start_js({"--autonat"});
  PeerAddrs server = record(js);
  ASSERT_TRUE(run(host_->connect(server.id, server.addrs)));
  ASSERT_TRUE(wait_until([&] { return host_->peerstore().supports(server.id, kAutoNatV1Protocol); }));

  AutoNatOptions o;
  o.confirmations = 1;
  o.boot_delay = 1h;
  o.allow_private_addrs = true;
  an_ = AutoNat::start(ioc_.get_executor(), host_, o);
  // The JavaScript server never dials loopback or its own host's addresses, so its
  // answer is a refusal, which must be read as such and cast no vote.
  auto r = run(an_->check_v1(server.id, host_->addrs()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("status 101"), std::string::npos) << r.error().message();
  run(an_->probe());
  EXPECT_EQ(an_->reachability(), Reachability::Unknown);
}

}  // namespace
}  // namespace kb::p2p
