// The DHT client: message checks, k-buckets, the lookup state machine, "/dnsaddr"
// resolution, and whole lookups against small networks of scripted servers, some of
// them hostile.
#include "internal/p2p/kad/kad.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/kad/detail/lookup.hpp"
#include "internal/p2p/kad/detail/routing_table.hpp"
#include "internal/p2p/kad/detail/wire.hpp"
#include "internal/p2p/kad/kad.pb.h"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/testing/values.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using kad::Message;
using kad::MessageType;

using testing::ma;
using testing::random_peer;

Bytes raw(const pb::kad::Message& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// ---- wire ------------------------------------------------------------------------------

TEST(KadWire, RoundTripKeepsPeersAndAddresses) {
  Message m{MessageType::GetProviders,
            Bytes{1, 2, 3},
            {PeerAddrs{random_peer(), {ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip6/::1/udp/1/quic-v1")}}},
            {PeerAddrs{random_peer(), {}}}};
  auto back = kad::decode(kad::encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(KadWire, HostileMessagesAreRefused) {
  auto good_id = pb_string(random_peer().bytes());
  struct Case {
    const char* name;
    std::function<void(pb::kad::Message&)> make;
    const char* error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"huge closer list",
       [&](pb::kad::Message& m) {
         for (int i = 0; i < 1000; ++i) m.add_closerpeers()->set_id(pb_string(random_peer().bytes()));
       },
       "1000 closer peers"},
      {"huge provider list",
       [&](pb::kad::Message& m) {
         for (int i = 0; i < 101; ++i) m.add_providerpeers()->set_id(pb_string(random_peer().bytes()));
       },
       "101 provider peers"},
      {"peer id that is no multihash", [&](pb::kad::Message& m) { m.add_closerpeers()->set_id("\xff\xff\xff"); },
       "bad peer id"},
      {"empty peer id", [&](pb::kad::Message& m) { m.add_providerpeers(); }, "bad peer id"},
      {"peer with too many addresses",
       [&](pb::kad::Message& m) {
         auto* p = m.add_closerpeers();
         p->set_id(good_id);
         for (int i = 0; i < 65; ++i) p->add_addrs(pb_string(ma("/ip4/1.2.3.4/tcp/1").encode()));
       },
       "65 addresses"},
  };
  for (const auto& c : cases) {
    pb::kad::Message m;
    m.set_type(pb::kad::Message::FIND_NODE);
    c.make(m);
    auto r = kad::decode(raw(m));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
  }
  Bytes garbage{0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_FALSE(kad::decode(garbage));
  EXPECT_FALSE(kad::decode(Bytes(kad::kMaxMessageSize + 1, 0)));
}

TEST(KadWire, BadAddressesAreSkippedAndRepeatedPeersKeepTheFirstEntry) {
  PeerId a = random_peer();
  pb::kad::Message m;
  m.set_type(pb::kad::Message::FIND_NODE);
  auto* p = m.add_closerpeers();
  p->set_id(pb_string(a.bytes()));
  p->add_addrs("\x04\x01");  // truncated ip4
  p->add_addrs(pb_string(ma("/ip4/10.0.0.1/tcp/4001").encode()));
  auto* again = m.add_closerpeers();
  again->set_id(pb_string(a.bytes()));
  again->add_addrs(pb_string(ma("/ip4/6.6.6.6/tcp/1").encode()));
  auto r = kad::decode(raw(m));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->closer.size(), 1u);
  EXPECT_EQ(r->closer[0].addrs, std::vector<Multiaddr>{ma("/ip4/10.0.0.1/tcp/4001")});
}

// ---- routing table -------------------------------------------------------------------------

TEST(KadRoutingTable, BucketsFillUpToKAndKeepTheirOldPeers) {
  PeerId self = random_peer();
  kad::RoutingTable rt(self, 2);
  auto now = Clock::now();
  EXPECT_FALSE(rt.add(self, now));
  // Half of all ids fall in bucket 0 (first bit differs): collect three of them.
  kad::Key me = kad::key_of(self.bytes());
  std::vector<PeerId> bucket0;
  while (bucket0.size() < 3) {
    PeerId p = random_peer();
    if (kad::common_prefix_len(me, kad::key_of(p.bytes())) == 0) bucket0.push_back(p);
  }
  EXPECT_TRUE(rt.add(bucket0[0], now));
  EXPECT_TRUE(rt.add(bucket0[1], now));
  EXPECT_FALSE(rt.add(bucket0[2], now));
  EXPECT_TRUE(rt.add(bucket0[0], now + 1s));  // known: only seen again
  EXPECT_EQ(rt.size(), 2u);
  rt.remove(bucket0[0]);
  EXPECT_FALSE(rt.contains(bucket0[0]));
  EXPECT_TRUE(rt.add(bucket0[2], now));
  EXPECT_EQ(rt.nonempty_buckets(), std::vector<size_t>{0});
}

TEST(KadRoutingTable, ClosestSortsByXorDistance) {
  PeerId self = random_peer();
  kad::RoutingTable rt(self, 20);
  std::vector<PeerId> all;
  for (int i = 0; i < 30; ++i) {
    all.push_back(random_peer());
    rt.add(all.back(), Clock::now());
  }
  kad::Key target = kad::key_of(Bytes{9, 9, 9});
  auto got = rt.closest(target, 5);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(kad::closer(kad::key_of(got[i - 1].bytes()), kad::key_of(got[i].bytes()), target));
  }
  for (const auto& p : rt.peers()) {
    if (std::find(got.begin(), got.end(), p) != got.end()) continue;
    EXPECT_FALSE(kad::closer(kad::key_of(p.bytes()), kad::key_of(got.back().bytes()), target));
  }
}

// ---- lookup state machine ----------------------------------------------------------------

TEST(KadLookup, AsksAlphaAtATimeAndEndsWhenTheClosestAnswered) {
  PeerId self = random_peer();
  kad::Key target = kad::key_of(Bytes{1});
  kad::Lookup lk(target, self, 3, 2, 100);
  std::vector<PeerId> seeds;
  for (int i = 0; i < 6; ++i) seeds.push_back(random_peer());
  lk.add(seeds);
  lk.add({self});  // ignored
  auto first = lk.next();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(lk.next().empty());  // alpha reached
  EXPECT_FALSE(lk.done());
  size_t asked = first.size();
  std::vector<PeerId> queue = first;
  while (!queue.empty()) {
    PeerId p = queue.back();
    queue.pop_back();
    lk.on_success(p, {});
    for (auto& n : lk.next()) {
      queue.push_back(n);
      ++asked;
    }
  }
  EXPECT_TRUE(lk.done());
  // The three closest seeds all answered; requests in flight may add one more answer.
  std::sort(seeds.begin(), seeds.end(), [&](const PeerId& a, const PeerId& b) {
    return kad::closer(kad::key_of(a.bytes()), kad::key_of(b.bytes()), target);
  });
  auto answered = lk.closest_answered(3);
  EXPECT_EQ(answered, std::vector<PeerId>(seeds.begin(), seeds.begin() + 3));
  EXPECT_LE(asked, 6u);
}

TEST(KadLookup, FailuresAndTheRequestBudgetEndIt) {
  PeerId self = random_peer();
  kad::Lookup lk(kad::key_of(Bytes{2}), self, 20, 3, 5);
  lk.add({random_peer(), random_peer()});
  for (int round = 0; round < 100 && !lk.done(); ++round) {
    auto ask = lk.next();
    for (const auto& p : ask) {
      // Every peer names ten fresh peers and then fails to answer later ones.
      std::vector<PeerId> more;
      for (int i = 0; i < 10; ++i) more.push_back(random_peer());
      if (round % 2 == 0) {
        lk.on_success(p, more);
      } else {
        lk.on_failure(p);
      }
    }
    if (round == 0) lk.add({random_peer()});
  }
  EXPECT_TRUE(lk.done());
  EXPECT_EQ(lk.requests(), 5u);
  EXPECT_EQ(lk.in_flight(), 0u);
}

TEST(KadLookup, EmptyLookupIsDoneAtOnce) {
  kad::Lookup lk(kad::key_of(Bytes{3}), random_peer(), 20, 3, 100);
  EXPECT_TRUE(lk.done());
  EXPECT_TRUE(lk.next().empty());
}

// ---- dnsaddr and peer lists --------------------------------------------------------------

TEST(KadDnsaddr, ResolvesRecursivelyWithSuffixMatching) {
  const std::string a = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
  const std::string b = "QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb";
  std::map<std::string, std::vector<std::string>> zone = {
      {"_dnsaddr.boot.example",
       {"dnsaddr=/dnsaddr/one.boot.example/p2p/" + a, "dnsaddr=/dnsaddr/two.boot.example/p2p/" + b, "v=spf1 -all",
        "dnsaddr=/not/a/multiaddr"}},
      {"_dnsaddr.one.boot.example", {"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + a, "dnsaddr=/ip6/::1/tcp/4001/p2p/" + a}},
      {"_dnsaddr.two.boot.example", {"dnsaddr=/ip4/127.0.0.2/tcp/4001/p2p/" + b}},
      // A record that names itself must not loop.
      {"_dnsaddr.loop.example", {"dnsaddr=/dnsaddr/loop.example"}},
  };
  std::vector<std::string> asked;
  TxtResolver txt = [&](const std::string& name) -> Result<std::vector<std::string>> {
    asked.push_back(name);
    auto it = zone.find(name);
    if (it == zone.end()) return fail("NXDOMAIN");
    return it->second;
  };
  auto got = resolve_dnsaddrs({ma("/dnsaddr/boot.example/p2p/" + a), ma("/ip4/9.9.9.9/tcp/1"),
                               ma("/dnsaddr/missing.example"), ma("/dnsaddr/loop.example")},
                              txt);
  std::vector<Multiaddr> want = {ma("/ip4/127.0.0.1/tcp/4001/p2p/" + a), ma("/ip6/::1/tcp/4001/p2p/" + a),
                                 ma("/ip4/9.9.9.9/tcp/1")};
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "_dnsaddr.two.boot.example"), 0);
  EXPECT_LE(std::count(asked.begin(), asked.end(), "_dnsaddr.loop.example"), 4);
}

TEST(KadBootstrapList, GroupsByPeerAndRefusesBadEntries) {
  auto id = random_peer().to_base58();
  auto peers = parse_peer_addrs({"/ip4/127.0.0.1/tcp/1/p2p/" + id, "/ip4/127.0.0.1/udp/1/quic-v1/p2p/" + id});
  ASSERT_TRUE(peers) << peers.error().message();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->at(0).addrs.size(), 2u);
  EXPECT_FALSE(parse_peer_addrs({"/ip4/127.0.0.1/tcp/1"}));
  EXPECT_FALSE(parse_peer_addrs({"/ip4/127.0.0.1/tcpx/1/p2p/" + id}));
  auto defaults = default_bootstrap_peers();
  EXPECT_GE(defaults.size(), 5u);
  for (const auto& p : defaults) EXPECT_FALSE(p.addrs.empty());
}

// ---- whole lookups against scripted servers ------------------------------------------------

// How a scripted server answers a request.
enum class Behaviour { Honest, Silent, Garbage, WrongType, HugeList, WrongKey };

class KadNetwork : public testing::LoopbackHosts {
 protected:
  struct Server {
    std::shared_ptr<Host> host;
    Behaviour behaviour = Behaviour::Honest;
    std::vector<PeerAddrs> knows;                       // answered as closer peers
    std::map<Bytes, std::vector<PeerAddrs>> providers;  // by multihash key
    std::atomic<int> requests{0};
  };

  void TearDown() override {
    dht_.reset();
    LoopbackHosts::TearDown();
  }

  PeerAddrs record(const Server& s) { return PeerAddrs{s.host->id(), s.host->addrs()}; }

  Server& add_server(Behaviour b = Behaviour::Honest) {
    auto s = std::make_shared<Server>();
    s->host = make_host();
    s->behaviour = b;
    Server* raw_s = s.get();
    s->host->set_stream_handler(std::string(kKadProtocol),
                                [this, raw_s](std::shared_ptr<MuxedStream> st, StreamInfo si) -> Task<void> {
                                  co_await serve(*raw_s, *st, si.conn.peer);
                                });
    servers_.push_back(s);
    return *s;
  }

  Task<void> serve(Server& s, MuxedStream& st, PeerId from) {
    for (;;) {
      auto body = co_await read_delimited(st, kad::kMaxMessageSize);
      if (!body) break;
      auto req = kad::decode(*body);
      if (!req) break;
      ++s.requests;
      if (req->type == MessageType::AddProvider) {
        {
          std::lock_guard lk(mu_);
          for (const auto& p : req->providers) {
            if (p.id == from) s.providers[req->key].push_back(p);
          }
        }
        notify();
        continue;
      }
      Bytes out;
      switch (s.behaviour) {
        case Behaviour::Silent: {
          // Never answers: waits until the asker gives up and resets the stream.
          auto more = co_await read_delimited(st, kad::kMaxMessageSize);
          (void)more;
          co_return;
        }
        case Behaviour::Garbage:
          out = Bytes{0x0a, 0xff, 0xff, 0xff};
          break;
        case Behaviour::WrongType: {
          Message m{MessageType::GetValue, req->key, s.knows, {}};
          out = kad::encode(m);
          break;
        }
        case Behaviour::WrongKey: {
          Message m{req->type, Bytes{0xde, 0xad}, s.knows, {}};
          out = kad::encode(m);
          break;
        }
        case Behaviour::HugeList: {
          pb::kad::Message m;
          m.set_type(static_cast<pb::kad::Message_MessageType>(req->type));
          m.set_key(pb_string(req->key));
          // Made once: 500 fresh keys per answer can outlast the client's request
          // time-out on a loaded machine, and the client would log that instead.
          static const std::vector<Bytes> ids = [] {
            std::vector<Bytes> out;
            for (int i = 0; i < 500; ++i) out.push_back(random_peer().bytes());
            return out;
          }();
          const Multiaddr nobody = testing::closed_tcp_addr();
          for (const auto& id : ids) {
            auto* p = m.add_closerpeers();
            p->set_id(pb_string(id));
            p->add_addrs(pb_string(nobody.encode()));
          }
          out = raw(m);
          break;
        }
        case Behaviour::Honest: {
          Message m{req->type, req->key, s.knows, {}};
          std::lock_guard lk(mu_);
          if (req->type == MessageType::GetProviders) m.providers = s.providers[req->key];
          out = kad::encode(m);
          break;
        }
      }
      auto w = co_await write_delimited(st, out);
      if (!w) break;
    }
    co_await st.close();
  }

  // Every server knows every other one.
  void full_mesh() {
    for (auto& a : servers_) {
      a->knows.clear();
      for (auto& b : servers_) {
        if (a != b) a->knows.push_back(record(*b));
      }
    }
  }

  std::shared_ptr<Dht> make_client(std::vector<PeerAddrs> boot, std::function<void(DhtOptions&)> tweak = {}) {
    client_ = make_host();
    DhtOptions opts;
    opts.bootstrap_peers = std::move(boot);
    opts.txt_resolver = [](const std::string&) -> Result<std::vector<std::string>> { return fail("no DNS in tests"); };
    opts.request_timeout = 2s;
    opts.query_timeout = 20s;
    opts.workers = &workers_;
    if (tweak) tweak(opts);
    auto d = Dht::create(ioc_.get_executor(), client_, std::move(opts));
    EXPECT_TRUE(d) << d.error().message();
    dht_ = *d;
    return dht_;
  }

  util::WorkerPool workers_{1};  // goes before the hosts' io_context
  std::vector<std::shared_ptr<Server>> servers_;
  std::shared_ptr<Host> client_;
  std::shared_ptr<Dht> dht_;
  std::mutex mu_;
};

TEST_F(KadNetwork, BootstrapFindsPeersProvidesAndFindsProviders) {
  for (int i = 0; i < 6; ++i) add_server();
  full_mesh();
  auto dht = make_client({record(*servers_[0]), PeerAddrs{random_peer(), {testing::closed_tcp_addr()}}});
  auto report = run(dht->bootstrap());
  EXPECT_EQ(report.reached, 1u);
  EXPECT_EQ(report.total, 2u);
  EXPECT_EQ(dht->routing_table_size(), 6u);

  auto found = run(dht->find_peer(servers_[4]->host->id()));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->addrs, servers_[4]->host->addrs());
  auto missing = run(dht->find_peer(random_peer()));
  EXPECT_FALSE(missing);

  Cid cid{kCodecRaw, Multihash::sha256(Bytes{'h', 'i'})};
  auto provided = run(dht->provide(cid));
  ASSERT_TRUE(provided) << provided.error().message();
  // ADD_PROVIDER has no answer: wait until every server has taken the record.
  ASSERT_TRUE(wait_until([&] {
    size_t stored = 0;
    std::lock_guard lk(mu_);
    for (auto& s : servers_) stored += s->providers[cid.hash.encode()].size();
    return stored == servers_.size();
  }));

  std::vector<PeerAddrs> got;
  auto r = run(dht->find_providers(cid, 0, [&](const PeerAddrs& p) {
    got.push_back(p);
    return true;
  }));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, client_->id());
  EXPECT_FALSE(got[0].addrs.empty());
}

// The system resolver blocks, so "/dnsaddr" bootstrap names are looked up on the worker
// pool of the options, never on an I/O thread; a DHT without a pool is refused.
TEST_F(KadNetwork, DnsaddrBootstrapIsResolvedOnTheWorkerPool) {
  auto& server = add_server();
  const std::string id = server.host->id().to_base58();
  std::vector<std::string> records;
  for (const auto& a : server.host->addrs()) records.push_back("dnsaddr=" + a.to_string() + "/p2p/" + id);
  std::vector<std::thread::id> looked_up_on;
  auto dht = make_client({PeerAddrs{server.host->id(), {ma("/dnsaddr/boot.test/p2p/" + id)}}}, [&](DhtOptions& o) {
    o.txt_resolver = [&](const std::string& name) -> Result<std::vector<std::string>> {
      looked_up_on.push_back(std::this_thread::get_id());
      if (name != "_dnsaddr.boot.test") return fail("no such name");
      return records;
    };
  });
  auto report = run(dht->bootstrap());
  EXPECT_EQ(report.reached, 1u);
  std::promise<std::thread::id> worker;
  ASSERT_TRUE(workers_.post([&] { worker.set_value(std::this_thread::get_id()); }));
  const auto worker_id = worker.get_future().get();
  ASSERT_FALSE(looked_up_on.empty());
  for (const auto& t : looked_up_on) EXPECT_EQ(t, worker_id);

  DhtOptions without;
  without.bootstrap_peers = std::vector<PeerAddrs>{};
  auto refused = Dht::create(ioc_.get_executor(), client_, without);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "kad: no worker pool");
}

TEST_F(KadNetwork, HostileAndSilentServersAreDroppedAndLookupsEnd) {
  for (int i = 0; i < 3; ++i) add_server();
  for (auto b :
       {Behaviour::Silent, Behaviour::Garbage, Behaviour::WrongType, Behaviour::HugeList, Behaviour::WrongKey}) {
    add_server(b);
  }
  full_mesh();
  std::vector<PeerAddrs> boot;
  for (auto& s : servers_) boot.push_back(record(*s));
  std::vector<std::string> logs;
  std::mutex log_mu;
  auto dht = make_client(boot, [&](DhtOptions& o) {
    o.log = [&](std::string line) {
      std::lock_guard lk(log_mu);
      logs.push_back(std::move(line));
    };
  });
  auto report = run(dht->bootstrap());
  EXPECT_EQ(report.reached, servers_.size());
  // Only the honest servers stay in the table. The silent server leaves it through its
  // request's time-out: a lookup that waited for it until the query's end would leave it in.
  auto peers = dht->routing_table_peers();
  std::sort(peers.begin(), peers.end());
  std::vector<PeerId> honest;
  for (int i = 0; i < 3; ++i) honest.push_back(servers_[i]->host->id());
  std::sort(honest.begin(), honest.end());
  EXPECT_EQ(peers, honest);

  auto found = run(dht->find_peer(servers_[2]->host->id()));
  ASSERT_TRUE(found) << found.error().message();
  std::lock_guard lk(log_mu);
  auto logged = [&](const std::string& a, const std::string& b = "") {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("500 closer peers"));
  EXPECT_TRUE(logged("does not match the request"));
  EXPECT_TRUE(logged("malformed"));
  EXPECT_TRUE(logged(servers_[3]->host->id().to_base58(), ErrTimeout.message()))
      << "the silent server's request did not end by its time-out";
}

TEST_F(KadNetwork, LookupWithoutPeersFailsAndClosedDhtRefuses) {
  auto dht = make_client({});
  auto report = run(dht->bootstrap());
  EXPECT_EQ(report.total, 0u);
  auto r = run(dht->find_peer(random_peer()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("routing table is empty"), std::string::npos);
  dht->close();
  Cid cid{kCodecRaw, Multihash::sha256(Bytes{1})};
  EXPECT_FALSE(run(dht->provide(cid)));
}

}  // namespace
}  // namespace kb::p2p
