// Our QUIC transport and the JavaScript libp2p QUIC peer, both directions: the handshake
// and peer ids, identify, ping, a 64 MiB echo, concurrent streams and resets.
#include <gtest/gtest.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <future>
#include <thread>

#include "internal/p2p/identify/identify.hpp"
#include "internal/p2p/multistream/multistream.hpp"
#include "internal/p2p/ping/ping.hpp"
#include "internal/p2p/quic/quic.hpp"
#include "internal/p2p/testing/js_peer.hpp"
#include "internal/util/testing/waiter.hpp"

// g++ 12 at -O1 takes Asio's coroutine frame allocation for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::JsPeer;

constexpr size_t kMiB = 1 << 20;
const std::string kEcho = "/echo/1.0.0";
const std::string kReset = "/test/reset/1.0.0";

// The same bytes as pattern.mjs.
Bytes pattern_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u;
  if (x == 0) x = 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x & 0xff);
  }
  return b;
}

Task<Result<Bytes>> read_all(Stream& s) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (n.error().is(ErrEof)) co_return out;
      co_return std::unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

Task<Result<Bytes>> exchange(std::shared_ptr<MuxedStream> s, Bytes data) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = [](std::shared_ptr<MuxedStream> s, Bytes data) -> Task<Result<void>> {
    if (auto w = co_await s->write(data); !w) co_return w;
    co_return co_await s->close_write();
  };
  auto [order, e1, written, e2, got] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, writer(s, std::move(data)), asio::deferred),
                                                       asio::co_spawn(ex, read_all(*s), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (!written) co_return std::unexpected(written.error());
  co_return got;
}

// A stream to the JavaScript peer speaking `protocol`.
Task<Result<std::shared_ptr<MuxedStream>>> open(std::shared_ptr<MuxedConn> conn, std::string protocol) {
  auto s = co_await conn->open_stream();
  if (!s) co_return s;
  std::vector<std::string> protos{protocol};
  if (auto p = co_await ms_select(**s, protos); !p) co_return std::unexpected(p.error());
  co_return s;
}

class QuicInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    auto t = QuicTransport::create(io_.get_executor(), key_, {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")});
    ASSERT_TRUE(t) << t.error().message();
    transport_ = *t;
    listen_addrs_ = transport_->listen_addrs();
    asio::co_spawn(io_, accept_loop(transport_, this), asio::detached);
    auto js = JsPeer::start_quic({"--listen", "/ip4/127.0.0.1/udp/0/quic-v1"});
    ASSERT_TRUE(js) << js.error().message();
    js_ = std::move(*js);
    js_id_ = *PeerId::parse(js_->peer_id());
    ASSERT_FALSE(js_->addrs().empty());
    js_addr_ = *Multiaddr::parse(js_->addrs()[0]);
  }

  void TearDown() override {
    js_.reset();
    if (transport_) transport_->close();
    transport_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(Task<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (fut.wait_for(180s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return fut.get();
  }

  json js_command(json cmd, std::chrono::seconds timeout = util::testing::kHangGuard) {
    auto r = js_->command(cmd, timeout);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : json{{"ok", false}};
  }

  std::string our_addr() const { return transport_->listen_addrs().at(0).to_string() + "/p2p/" + our_id_.to_base58(); }

  QuicConnResult dial_js() {
    auto r = run(transport_->dial(js_addr_, js_id_, 10s));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      std::abort();
    }
    asio::co_spawn(io_, serve(r->conn, *r, this), asio::detached);
    return *r;
  }

  // What we serve on every connection: echo, ping, identify and a stream that resets.
  static Task<void> accept_loop(std::shared_ptr<QuicTransport> t, QuicInterop* self) {
    for (;;) {
      auto c = co_await t->accept();
      if (!c) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(c->conn, *c, self), asio::detached);
    }
  }

  static Task<void> serve(std::shared_ptr<MuxedConn> conn, QuicConnResult info, QuicInterop* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto s = co_await conn->accept_stream();
      if (!s) co_return;
      asio::co_spawn(ex, handle(std::move(*s), info.remote_addr, self), asio::detached);
    }
  }

  static Task<void> handle(std::shared_ptr<MuxedStream> s, Multiaddr observed, QuicInterop* self) {
    std::vector<std::string> supported{kEcho, std::string(kPingProtocol), std::string(kIdentifyProtocol), kReset};
    auto p = co_await ms_handle(*s, supported);
    if (!p) co_return;
    if (*p == kEcho) {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) break;
        if (!co_await s->write(BytesView(buf.data(), *n))) co_return;
      }
      co_await s->close();
    } else if (*p == kPingProtocol) {
      co_await serve_ping(*s);
    } else if (*p == kIdentifyProtocol) {
      IdentifyInfo info;
      info.agent_version = "kitebarrow-quic-test";
      info.public_key = self->key_.public_key();
      info.listen_addrs = self->listen_addrs_;
      info.observed_addr = observed;
      info.protocols = supported;
      co_await send_identify(*s, info);
      co_await s->close();
    } else {
      uint8_t one[1];
      co_await s->read_some(one);
      s->reset();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  PrivateKey key_ = PrivateKey::generate();
  PeerId our_id_ = PeerId::from_public_key(key_.public_key());
  std::shared_ptr<QuicTransport> transport_;
  // What identify tells: read by the io threads, which may still serve a stream while
  // TearDown drops transport_.
  std::vector<Multiaddr> listen_addrs_;
  std::unique_ptr<JsPeer> js_;
  PeerId js_id_;
  Multiaddr js_addr_;
};

TEST_F(QuicInterop, WeDialIdentifyPingAndEcho) {
  auto c = dial_js();
  EXPECT_EQ(c.peer, js_id_);
  EXPECT_TRUE(js_id_.matches(c.remote_key));

  auto id = run([](std::shared_ptr<MuxedConn> conn) -> Task<Result<IdentifyInfo>> {
    auto s = co_await open(conn, std::string(kIdentifyProtocol));
    if (!s) co_return std::unexpected(s.error());
    auto info = co_await recv_identify(**s);
    co_await (*s)->close();
    co_return info;
  }(c.conn));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(id->public_key);
  EXPECT_TRUE(js_id_.matches(*id->public_key));
  EXPECT_NE(std::find(id->protocols.begin(), id->protocols.end(), kEcho), id->protocols.end());
  // It saw us at our listening address: the dial left from the listening socket.
  ASSERT_TRUE(id->observed_addr);
  EXPECT_EQ(id->observed_addr->split_peer().first, transport_->listen_addrs()[0]) << id->observed_addr->to_string();

  auto rtt = run([](std::shared_ptr<MuxedConn> conn) -> Task<Result<std::chrono::nanoseconds>> {
    auto s = co_await open(conn, std::string(kPingProtocol));
    if (!s) co_return std::unexpected(s.error());
    Result<std::chrono::nanoseconds> r = fail("no round");
    for (int i = 0; i < 3 && (i == 0 || r); ++i) r = co_await ping_once(**s);
    co_await (*s)->close();
    co_return r;
  }(c.conn));
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_GT(rtt->count(), 0);

  auto data = pattern_bytes(64 * kMiB, 5);
  auto got = run([](std::shared_ptr<MuxedConn> conn, Bytes data) -> Task<Result<Bytes>> {
    auto s = co_await open(conn, kEcho);
    if (!s) co_return std::unexpected(s.error());
    co_return co_await exchange(*s, std::move(data));
  }(c.conn, data));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST_F(QuicInterop, WeRunManyStreamsAndSeeTheirResets) {
  auto c = dial_js();
  constexpr int kStreams = 50;
  std::vector<std::future<std::string>> futs;
  for (int i = 0; i < kStreams; ++i) {
    futs.push_back(asio::co_spawn(
        io_,
        [](std::shared_ptr<MuxedConn> conn, int i) -> Task<std::string> {
          auto s = co_await open(conn, kEcho);
          if (!s) co_return "open: " + s.error().message();
          auto data = pattern_bytes(64 * 1024 + i, i + 1);
          auto got = co_await exchange(*s, data);
          if (!got) co_return "exchange: " + got.error().message();
          co_return *got == data ? "" : "wrong bytes";
        }(c.conn, i),
        asio::use_future));
  }
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(futs[i].wait_for(util::testing::kHangGuard), std::future_status::ready) << "stream " << i;
    EXPECT_EQ(futs[i].get(), "") << "stream " << i;
  }
  auto reset = run([](std::shared_ptr<MuxedConn> conn) -> Task<Result<Bytes>> {
    auto s = co_await open(conn, kReset);
    if (!s) co_return std::unexpected(s.error());
    uint8_t one[1] = {42};
    if (auto w = co_await (*s)->write(one); !w) co_return std::unexpected(w.error());
    co_return co_await read_all(**s);
  }(c.conn));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().is(ErrReset)) << reset.error().message();
}

TEST_F(QuicInterop, JsDialsIdentifiesPingsAndEchoes) {
  auto dial = js_command({{"cmd", "dial"}, {"addr", our_addr()}});
  ASSERT_TRUE(dial["ok"].get<bool>()) << dial.dump();
  EXPECT_EQ(dial["peer"], our_id_.to_base58());

  auto id = js_command({{"cmd", "identify"}, {"addr", our_addr()}});
  ASSERT_TRUE(id["ok"].get<bool>()) << id.dump();
  EXPECT_EQ(id["peer"], our_id_.to_base58());
  EXPECT_EQ(id["agentVersion"], "kitebarrow-quic-test");
  auto protocols = id["protocols"].get<std::vector<std::string>>();
  for (const std::string& p : {kEcho, std::string(kPingProtocol)}) {
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), p), protocols.end()) << p;
  }

  auto ping = js_command({{"cmd", "ping"}, {"addr", our_addr()}});
  ASSERT_TRUE(ping["ok"].get<bool>()) << ping.dump();

  auto big = js_command({{"cmd", "echo"}, {"addr", our_addr()}, {"bytes", 64 * kMiB}, {"streams", 1}}, 170s);
  EXPECT_TRUE(big["ok"].get<bool>()) << big.dump();
  auto many = js_command({{"cmd", "echo"}, {"addr", our_addr()}, {"bytes", 64 * 1024}, {"streams", 50}});
  EXPECT_TRUE(many["ok"].get<bool>()) << many.dump();

  // Our reset reaches the peer (RESET_STREAM), but the JavaScript QUIC stream ends a read
  // that meets it as if the stream had closed; so all this side can tell is that the
  // stream ended without bytes instead of hanging.
  auto reset = js_command({{"cmd", "reset_test"}, {"addr", our_addr()}});
  ASSERT_TRUE(reset["ok"].get<bool>()) << reset.dump();
  EXPECT_EQ(reset["bytes"], 0) << reset.dump();

  auto conns = js_command({{"cmd", "conns"}});
  ASSERT_TRUE(conns["ok"].get<bool>()) << conns.dump();
  ASSERT_FALSE(conns["conns"].empty()) << conns.dump();
  EXPECT_NE(conns["conns"][0]["remoteAddr"].get<std::string>().find("/quic-v1"), std::string::npos) << conns.dump();
}

// The tests above run with segmentation offload on our side; here a transport of ours
// without it (one datagram per packet, sent and received in batches) carries 16 MiB each
// way, dialling and dialled.
TEST_F(QuicInterop, WithoutOffloadBothDirectionsEcho) {
  QuicConfig cfg;
  cfg.udp_gso = cfg.udp_gro = false;
  auto t = QuicTransport::create(io_.get_executor(), key_, {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")}, cfg);
  ASSERT_TRUE(t) << t.error().message();
  auto plain = *t;
  asio::co_spawn(io_, accept_loop(plain, this), asio::detached);

  auto c = run(plain->dial(js_addr_, js_id_, 10s));
  ASSERT_TRUE(c) << c.error().message();
  asio::co_spawn(io_, serve(c->conn, *c, this), asio::detached);
  auto data = pattern_bytes(16 * kMiB, 6);
  auto got = run([](std::shared_ptr<MuxedConn> conn, Bytes data) -> Task<Result<Bytes>> {
    auto s = co_await open(conn, kEcho);
    if (!s) co_return std::unexpected(s.error());
    co_return co_await exchange(*s, std::move(data));
  }(c->conn, data));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);

  auto addr = plain->listen_addrs().at(0).to_string() + "/p2p/" + our_id_.to_base58();
  auto echo = js_command({{"cmd", "echo"}, {"addr", addr}, {"bytes", 16 * kMiB}, {"streams", 1}}, 170s);
  EXPECT_TRUE(echo["ok"].get<bool>()) << echo.dump();
  plain->close();
}

TEST_F(QuicInterop, PeerIdsAreCheckedBothWays) {
  auto other = PeerId::from_public_key(PrivateKey::generate().public_key());
  auto r = run(transport_->dial(js_addr_, other, 10s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPeerIdMismatch)) << r.error().message();

  // The JavaScript QUIC dialer does not refuse a connection whose proven peer differs
  // from the dialled one; what it records is still the identity our certificate proved.
  auto wrong = transport_->listen_addrs().at(0).to_string() + "/p2p/" + other.to_base58();
  auto js = js_command({{"cmd", "dial"}, {"addr", wrong}, {"timeout_ms", 10000}});
  if (js["ok"].get<bool>()) EXPECT_EQ(js["peer"], our_id_.to_base58()) << js.dump();
}

}  // namespace
}  // namespace kb::p2p
