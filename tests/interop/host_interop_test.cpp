// Our host against the JavaScript libp2p peer, both directions: identify, ping, echo of
// 64 MiB, 200 concurrent streams, half-close and reset, refused protocols, identities;
// circuit relay v2 through a JavaScript relay server.
#include <gtest/gtest.h>

#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "internal/p2p/dcutr/dcutr.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/multistream/multistream.hpp"
#include "internal/p2p/relay/relay.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/testing/js_peer.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/testing/prerequisite.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::JsPeer;

constexpr size_t kMiB = 1 << 20;

// Deterministic bytes, so both sides can check what they got.
Bytes pattern_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

Task<Result<Bytes>> read_all(Stream& s, size_t limit = 256 * kMiB) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (n.error().is(ErrEof)) co_return out;
      co_return std::unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
    if (out.size() > limit) co_return fail("too much data");
  }
}

class Interop : public testing::LoopbackHosts {
 protected:
  virtual std::vector<std::string> js_args() const { return {}; }

  void SetUp() override {
    LoopbackHosts::SetUp();
    host_ = make_host();
    ASSERT_TRUE(host_);
    install_test_protocols();
    auto js = JsPeer::start(js_args());
    ASSERT_TRUE(js) << js.error().message();
    js_ = std::move(*js);
    js_id_ = *PeerId::parse(js_->peer_id());
    for (const auto& a : js_->addrs()) js_addrs_.push_back(*Multiaddr::parse(a));
  }

  void TearDown() override {
    js_.reset();
    host_.reset();
    LoopbackHosts::TearDown();
  }

  std::string our_addr() const { return host_->listen_addrs().front().to_string() + "/p2p/" + host_->id().to_base58(); }

  json js_command(json cmd, std::chrono::seconds timeout = util::testing::kHangGuard) {
    auto r = js_->command(cmd, timeout);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : json{{"ok", false}};
  }

  // The test protocols the JavaScript peer serves, served by us too.
  void install_test_protocols() {
    host_->set_stream_handler("/echo/1.0.0", [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) break;
        auto w = co_await s->write(BytesView(buf.data(), *n));
        if (!w) co_return;
      }
      co_await s->close();
    });
    host_->set_stream_handler("/test/halfclose/1.0.0", [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
      auto all = co_await read_all(*s);
      if (!all) co_return;
      std::string text = std::to_string(all->size());
      co_await s->write(BytesView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      co_await s->close();
    });
    host_->set_stream_handler("/test/reset/1.0.0", [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
      uint8_t one[1];
      co_await s->read_some(one);
      s->reset();
    });
  }

  Task<Result<Bytes>> echo_once(std::shared_ptr<Host> host, PeerId peer, Bytes data) {
    auto s = co_await open(host, peer, "/echo/1.0.0");
    if (!s) co_return std::unexpected(s.error());
    auto stream = s->first;
    // Write and read at once: the echo comes back while we still send.
    auto writer = [](std::shared_ptr<MuxedStream> st, const Bytes& d) -> Task<Result<void>> {
      for (size_t off = 0; off < d.size(); off += 256 * 1024) {
        size_t n = std::min<size_t>(256 * 1024, d.size() - off);
        auto w = co_await st->write(BytesView(d.data() + off, n));
        if (!w) co_return w;
      }
      co_return co_await st->close_write();
    };
    using namespace asio::experimental::awaitable_operators;
    auto [w, r] = co_await (writer(stream, data) && read_all(*stream));
    if (!w) co_return std::unexpected(w.error());
    co_return r;
  }

  // One protocol; kept out of line because g++ 12 trips over braced lists in co_await.
  static Task<Result<std::pair<std::shared_ptr<MuxedStream>, std::string>>> open(std::shared_ptr<Host> host,
                                                                                 PeerId peer, std::string protocol) {
    std::vector<std::string> protos{std::move(protocol)};
    co_return co_await host->new_stream(peer, std::move(protos));
  }

  std::shared_ptr<Host> host_;
  std::unique_ptr<JsPeer> js_;
  PeerId js_id_;
  std::vector<Multiaddr> js_addrs_;
};

TEST_F(Interop, WeDialJsIdentifyAndPing) {
  auto c = run(host_->connect(js_id_, js_addrs_));
  ASSERT_TRUE(c) << c.error().message();
  auto conns = host_->connections(js_id_);
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0].direction, Direction::Outbound);
  EXPECT_EQ(conns[0].security, "/noise");
  EXPECT_EQ(conns[0].muxer, "/yamux/1.0.0");
  // identify runs by itself on every new connection
  ASSERT_TRUE(wait_until([&] { return host_->peerstore().supports(js_id_, "/echo/1.0.0"); }));
  EXPECT_TRUE(host_->peerstore().supports(js_id_, "/ipfs/ping/1.0.0"));
  EXPECT_NE(host_->peerstore().agent_version(js_id_).find("js-libp2p"), std::string::npos)
      << host_->peerstore().agent_version(js_id_);
  EXPECT_TRUE(host_->peerstore().public_key(js_id_).has_value());
  // The address it saw us at is kept apart from the protocols, a moment later.
  ASSERT_TRUE(wait_until([&] { return !host_->peerstore().observed_addrs(Clock::now()).empty(); }))
      << "the JS peer reports where it saw us";
  auto observed = host_->peerstore().observed_addrs(Clock::now());
  EXPECT_EQ(observed[0].addr.components()[0].code, ma::IP4);

  auto rtt = run(host_->ping(js_id_));
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_TRUE(host_->peerstore().latency(js_id_).has_value());
}

TEST_F(Interop, JsDialsUsIdentifyAndPing) {
  auto id = js_command({{"cmd", "identify"}, {"addr", our_addr()}});
  ASSERT_TRUE(id["ok"].get<bool>()) << id.dump();
  auto protos = id["protocols"].get<std::vector<std::string>>();
  for (const char* p : {"/echo/1.0.0", "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/ipfs/id/push/1.0.0"}) {
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p << " in " << id.dump();
  }
  EXPECT_EQ(id["agentVersion"], "kitebarrow/0.4.0");
  ASSERT_FALSE(id["listenAddrs"].empty());
  EXPECT_NE(id["listenAddrs"][0].get<std::string>().find("/ip4/127.0.0.1/tcp/"), std::string::npos);

  auto ping = js_command({{"cmd", "ping"}, {"addr", our_addr()}});
  ASSERT_TRUE(ping["ok"].get<bool>()) << ping.dump();
  auto conns = host_->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].direction, Direction::Inbound);
  EXPECT_EQ(conns[0].peer, js_id_);
}

TEST_F(Interop, Echo64MiBEachWay) {
  ASSERT_TRUE(run(host_->connect(js_id_, js_addrs_)));
  Bytes data = pattern_bytes(64 * kMiB, 7);
  auto back = run(echo_once(host_, js_id_, data));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);

  auto r = js_command({{"cmd", "echo"}, {"addr", our_addr()}, {"bytes", 64 * kMiB}, {"streams", 1}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
}

TEST_F(Interop, TwoHundredConcurrentStreamsEachWay) {
  ASSERT_TRUE(run(host_->connect(js_id_, js_addrs_)));
  std::vector<std::future<Result<Bytes>>> futs;
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(pattern_bytes(32 * 1024, i));
    futs.push_back(asio::co_spawn(ioc_, echo_once(host_, js_id_, sent.back()), asio::use_future));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(futs[i].wait_for(util::testing::kHangGuard), std::future_status::ready);
    auto r = futs[i].get();
    ASSERT_TRUE(r) << "stream " << i << ": " << r.error().message();
    EXPECT_TRUE(*r == sent[i]) << "stream " << i;
  }
  EXPECT_EQ(host_->connections(js_id_).size(), 1u) << "all streams share one connection";

  auto r = js_command({{"cmd", "echo"}, {"addr", our_addr()}, {"bytes", 32 * 1024}, {"streams", 200}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
}

TEST_F(Interop, HalfCloseAndResetSeenOnBothSides) {
  ASSERT_TRUE(run(host_->connect(js_id_, js_addrs_)));
  // We half-close: the JS peer sees a clean end, counts, answers, and closes.
  auto answer = run([&]() -> Task<Result<std::string>> {
    auto s = co_await open(host_, js_id_, "/test/halfclose/1.0.0");
    if (!s) co_return std::unexpected(s.error());
    Bytes data = pattern_bytes(1000, 3);
    auto w = co_await s->first->write(data);
    if (!w) co_return std::unexpected(w.error());
    auto c = co_await s->first->close_write();
    if (!c) co_return std::unexpected(c.error());
    auto all = co_await read_all(*s->first);
    if (!all) co_return std::unexpected(all.error());
    co_return std::string(all->begin(), all->end());
  }());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "1000");

  // The JS peer resets: our read ends in a reset, not an end of stream.
  auto reset = run([&]() -> Task<Result<size_t>> {
    auto s = co_await open(host_, js_id_, "/test/reset/1.0.0");
    if (!s) co_return std::unexpected(s.error());
    uint8_t one[1] = {1};
    co_await s->first->write(one);
    std::vector<uint8_t> buf(16);
    co_return co_await s->first->read_some(buf);
  }());
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().is(ErrReset)) << reset.error().message();

  // And the other way round.
  auto hc =
      js_command({{"cmd", "halfclose"}, {"addr", our_addr()}, {"protocol", "/test/halfclose/1.0.0"}, {"bytes", 4321}});
  ASSERT_TRUE(hc["ok"].get<bool>()) << hc.dump();
  EXPECT_EQ(hc["text"], "4321");
  auto rs = js_command({{"cmd", "reset_test"}, {"addr", our_addr()}, {"protocol", "/test/reset/1.0.0"}});
  ASSERT_TRUE(rs["ok"].get<bool>()) << rs.dump();
  EXPECT_TRUE(rs["reset"].get<bool>()) << rs.dump();
  EXPECT_FALSE(rs["eof"].get<bool>()) << rs.dump();
}

TEST_F(Interop, RefusedProtocolsAndWrongIdentity) {
  ASSERT_TRUE(run(host_->connect(js_id_, js_addrs_)));
  auto s = run(open(host_, js_id_, "/no/such/1.0.0"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("protocols not supported"), std::string::npos) << s.error().message();

  auto p = js_command({{"cmd", "proto"}, {"addr", our_addr()}, {"protocol", "/no/such/1.0.0"}});
  ASSERT_TRUE(p["ok"].get<bool>()) << p.dump();
  EXPECT_FALSE(p["negotiated"].get<bool>()) << p.dump();

  // Dialling the JS peer's address under another peer's id fails the identity check.
  PeerId other = PeerId::from_public_key(PrivateKey::generate().public_key());
  std::vector<Multiaddr> bare;
  for (const auto& a : js_addrs_) bare.push_back(a.split_peer().first);
  auto c = run(host_->connect(other, bare));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrPeerIdMismatch)) << c.error().message();
  EXPECT_NE(c.error().message().find("host identity mismatch"), std::string::npos);
}

// The same peer speaking TLS 1.3 instead of Noise: our host offers Noise first, hears
// "na", and goes on to TLS; the muxer comes from the TLS handshake.
class InteropTls : public Interop {
 protected:
  std::vector<std::string> js_args() const override { return {"--tls"}; }
};

TEST_F(InteropTls, BothDirectionsOverTls) {
  auto c = run(host_->connect(js_id_, js_addrs_));
  ASSERT_TRUE(c) << c.error().message();
  auto conns = host_->connections(js_id_);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].security, "/tls/1.0.0");
  EXPECT_EQ(conns[0].muxer, "/yamux/1.0.0");
  Bytes data = pattern_bytes(4 * kMiB, 9);
  auto back = run(echo_once(host_, js_id_, data));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  auto rtt = run(host_->ping(js_id_));
  EXPECT_TRUE(rtt) << rtt.error().message();

  // Now the other way: once the JS peer has seen the connection go, it dials us.
  host_->close_peer(js_id_);
  ASSERT_TRUE(wait_until([&] { return js_command({{"cmd", "conns"}})["conns"].empty(); }));
  auto r = js_command({{"cmd", "echo"}, {"addr", our_addr()}, {"bytes", 1 * kMiB}, {"streams", 4}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  auto id = js_command({{"cmd", "identify"}, {"addr", our_addr()}});
  EXPECT_TRUE(id["ok"].get<bool>()) << id.dump();
}

// The JavaScript peer is a relay server with the package's default limits.
class InteropRelay : public Interop {
 protected:
  std::vector<std::string> js_args() const override { return {"--relay-server"}; }

  std::shared_ptr<Host> another_host() { return make_host(); }

  std::string circuit_to_us() const { return js_->addrs().front() + "/p2p-circuit/p2p/" + host_->id().to_base58(); }
};

TEST_F(InteropRelay, WeReserveAndAJsPeerReachesUsThroughTheRelay) {
  auto client = RelayClient::attach(host_);
  auto res = run(client->reserve(js_id_, js_addrs_));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->relay, js_id_);
  EXPECT_GT(res->expire, std::chrono::system_clock::now());
  ASSERT_FALSE(res->addrs.empty());
  EXPECT_FALSE(res->voucher.empty());
  ASSERT_TRUE(res->limit);  // the package limits relayed connections by default
  EXPECT_TRUE(res->limit->limits());
  EXPECT_NE(res->circuit_addrs().front().to_string().find("/p2p/" + js_->peer_id() + "/p2p-circuit"),
            std::string::npos);

  auto b = JsPeer::start({"--relay-client", "--no-listen"});
  ASSERT_TRUE(b) << b.error().message();
  auto d = (*b)->command({{"cmd", "dial"}, {"addr", circuit_to_us()}}, util::testing::kHangGuard);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)["ok"].get<bool>()) << d->dump();
  EXPECT_EQ((*d)["peer"], host_->id().to_base58());
  auto b_id = *PeerId::parse((*b)->peer_id());
  ASSERT_TRUE(wait_until([&] { return !host_->connections(b_id).empty(); }));
  auto conn = host_->connections(b_id).front();
  EXPECT_EQ(conn.transport, "relay");
  EXPECT_TRUE(conn.limited);
  EXPECT_EQ(host_->connectedness(b_id), Connectedness::Limited);
  auto conns = (*b)->command({{"cmd", "conns"}}, util::testing::kHangGuard);
  ASSERT_TRUE(conns);
  bool limited_seen = false;
  for (const auto& c : (*conns)["conns"]) {
    if (c["peer"] == host_->id().to_base58()) limited_seen = c["limited"].get<bool>();
  }
  EXPECT_TRUE(limited_seen) << conns->dump();
}

TEST_F(InteropRelay, OurHostsTalkThroughTheJsRelay) {
  auto client = RelayClient::attach(host_);
  ASSERT_TRUE(run(client->reserve(js_id_, js_addrs_)));
  auto b = another_host();
  ASSERT_TRUE(b);
  RelayClient::attach(b);
  StreamOptions limited_ok;
  limited_ok.allow_limited = true;
  auto c = run(b->connect(host_->id(), {*Multiaddr::parse(circuit_to_us())}, limited_ok));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(b->connections(host_->id()).size(), 1u);
  EXPECT_TRUE(b->connections(host_->id())[0].limited);
  auto data = pattern_bytes(4096, 3);
  auto echo = run([](std::shared_ptr<Host> from, PeerId to, Bytes d) -> Task<Result<Bytes>> {
    std::vector<std::string> protos{"/echo/1.0.0"};
    StreamOptions so;
    so.allow_limited = true;
    auto s = co_await from->new_stream(to, std::move(protos), so);
    if (!s) co_return std::unexpected(s.error());
    auto w = co_await s->first->write(d);
    if (!w) co_return std::unexpected(w.error());
    co_await s->first->close_write();
    co_return co_await read_all(*s->first);
  }(b, host_->id(), data));
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, data);
  // Without a reservation the relay refuses: a peer it never saw.
  auto stranger = another_host();
  ASSERT_TRUE(stranger);
  auto circuit = *Multiaddr::parse(js_->addrs().front() + "/p2p-circuit/p2p/" + stranger->id().to_base58());
  auto refused = run(b->connect(stranger->id(), {circuit}, limited_ok));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find_detail<RelayRefusal>(), nullptr) << refused.error().message();
  EXPECT_EQ(refused.error().find_detail<RelayRefusal>()->status, RelayStatus::NoReservation);
  stranger->close();
  b->close();
}

class InteropRelayUnlimited : public InteropRelay {
 protected:
  std::vector<std::string> js_args() const override { return {"--relay-server", "--relay-no-limit"}; }
};

TEST_F(InteropRelayUnlimited, NoLimitGivesAnUnlimitedConnection) {
  auto client = RelayClient::attach(host_);
  auto res = run(client->reserve(js_id_, js_addrs_));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->limit && res->limit->limits());
  auto b = another_host();
  ASSERT_TRUE(b);
  RelayClient::attach(b);
  auto c = run(b->connect(host_->id(), {*Multiaddr::parse(circuit_to_us())}));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(b->connections(host_->id()).size(), 1u);
  EXPECT_FALSE(b->connections(host_->id())[0].limited);
  EXPECT_EQ(b->connectedness(host_->id()), Connectedness::Connected);
  b->close();
}

// Runs a command from an argument vector; gives its exit status.
int run_argv(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The JavaScript hole-punching service only tells and dials public addresses, so the peers
// get public-looking ones on the loopback interface. Only in a network namespace of the test
// run's own (nothing but loopback in it), where those addresses reach nothing outside.
class InteropDcutr : public InteropRelay {
 protected:
  static constexpr const char* kIface = "lo";
  static constexpr const char* kIps[] = {"11.0.0.1/32", "11.0.0.2/32", "11.0.0.3/32"};
  std::vector<std::string> js_args() const override {
    return {"--relay-server", "--listen", relay_addr_, "--announce", relay_addr_};
  }

  void SetUp() override {
    struct if_nameindex* names = if_nameindex();
    size_t count = 0;
    bool only_lo = true;
    for (auto* n = names; n && n->if_index != 0; ++n, ++count) only_lo = only_lo && std::string(n->if_name) == "lo";
    if (names) if_freenameindex(names);
    if (!only_lo || count != 1 || geteuid() != 0) KB_SKIP_OR_FAIL("needs root in a fresh network namespace");
    made_iface_ = true;
    for (const char* ip : kIps) ASSERT_EQ(run_argv({"ip", "addr", "add", ip, "dev", kIface}), 0);
    relay_addr_ = "/ip4/11.0.0.1/tcp/" + std::to_string(unused_port("11.0.0.1"));
    InteropRelay::SetUp();
  }

  // A TCP port the kernel picked on `ip` for a socket that is closed again: the JavaScript
  // peers listen there and announce it.
  static uint16_t unused_port(const char* ip) {
    asio::io_context io;
    asio::ip::tcp::socket s(io, asio::ip::tcp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint().port();
  }

  void TearDown() override {
    if (made_iface_) {
      InteropRelay::TearDown();
      for (const char* ip : kIps) run_argv({"ip", "addr", "del", ip, "dev", kIface});
    }
  }

  bool made_iface_ = false;
  std::string relay_addr_;
};

TEST_F(InteropDcutr, RelayedConnectionFromAJsPeerBecomesDirect) {
  // Our home: reachable at a public-looking address, holding a reservation on the relay.
  HostOptions hopts;
  hopts.identity = PrivateKey::generate();
  hopts.listen_addrs = {*Multiaddr::parse("/ip4/11.0.0.2/tcp/0")};
  auto home = Host::create(ioc_.get_executor(), std::move(hopts));
  ASSERT_TRUE(home) << home.error().message();
  auto client = RelayClient::attach(*home);
  std::mutex mu;
  std::optional<DcutrResult> result;
  auto punch = Dcutr::attach(*home, client);
  ASSERT_TRUE(punch);
  punch->on_result([&](const DcutrResult& r) {
    std::lock_guard lk(mu);
    result = r;
  });
  auto res = run(client->reserve(js_id_, js_addrs_));
  ASSERT_TRUE(res) << res.error().message();

  const std::string b_addr = "/ip4/11.0.0.3/tcp/" + std::to_string(unused_port("11.0.0.3"));
  auto b = JsPeer::start({"--relay-client", "--dcutr", "--listen", b_addr, "--announce", b_addr});
  ASSERT_TRUE(b) << b.error().message();
  auto b_id = *PeerId::parse((*b)->peer_id());
  auto circuit = js_->addrs().front() + "/p2p-circuit/p2p/" + (*home)->id().to_base58();
  auto d = (*b)->command({{"cmd", "dial"}, {"addr", circuit}}, util::testing::kHangGuard);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)["ok"].get<bool>()) << d->dump();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    return result.has_value();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(result->success) << result->error;
    EXPECT_TRUE(result->initiator);
    EXPECT_GT(result->rtt.count(), 0);
  }
  // The relayed connection goes; a direct one to the JavaScript peer stays.
  EXPECT_TRUE(wait_until([&] {
    auto conns = (*home)->connections(b_id);
    return !conns.empty() && std::none_of(conns.begin(), conns.end(),
                                          [](const ConnectionInfo& c) { return is_relayed_addr(c.remote_addr); });
  }));
  EXPECT_EQ((*home)->connectedness(b_id), Connectedness::Connected);
  (*home)->close();
}

}  // namespace
}  // namespace kb::p2p
