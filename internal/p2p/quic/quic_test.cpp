// Two of our QUIC transports on loopback, IPv4 and IPv6: the handshake and its checks,
// stream credit and windows, bad datagrams, a closed transport. What every muxer does alike
// with its streams is in ../stream_conformance_test.cpp.
#include "internal/p2p/quic/quic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <future>
#include <thread>

#include "internal/p2p/quic/detail/addr.hpp"
#include "internal/p2p/testing/netns.hpp"
#include "internal/p2p/tls/detail/test_support.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"

// g++ 12 at -O1 takes Asio's coroutine frame allocation for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kMiB = 1 << 20;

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

// Reads to the end; the error that ended it when that was not EOF.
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

// Echoes every inbound stream of `conn` until the peer half-closes it.
Task<void> echo_streams(std::shared_ptr<MuxedConn> conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_stream();
    if (!s) co_return;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<MuxedStream> st) -> Task<void> {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = co_await st->read_some(buf);
            if (!n) break;
            if (!co_await st->write(BytesView(buf.data(), *n))) co_return;
          }
          co_await st->close();
        }(std::move(*s)),
        asio::detached);
  }
}

// Writes `data` and half-closes while reading everything the peer sends back.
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

// The same over a new stream of `conn`.
Task<Result<Bytes>> exchange_on_new_stream(std::shared_ptr<MuxedConn> conn, Bytes data) {
  auto s = co_await conn->open_stream();
  if (!s) co_return std::unexpected(s.error());
  co_return co_await exchange(*s, std::move(data));
}

class Quic : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& t : transports_) t->close();
    transports_.clear();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // A transport listening on the loopback address of the family under test.
  std::shared_ptr<QuicTransport> transport(const PrivateKey& key, QuicConfig cfg = {}) {
    auto t = QuicTransport::create(io_.get_executor(), key, {*Multiaddr::parse(GetParam())}, std::move(cfg));
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return nullptr;
    transports_.push_back(*t);
    return *t;
  }

  // The loopback address of the family under test, port 0.
  asio::ip::udp::endpoint loopback() const { return *quic::quic_endpoint(*Multiaddr::parse(GetParam()), false); }

  template <class T>
  T run(Task<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (fut.wait_for(util::testing::kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return fut.get();
  }

  Result<QuicConnResult> dial(QuicTransport& from, QuicTransport& to, const PeerId& expected,
                              std::chrono::milliseconds timeout = 10s) {
    return run(from.dial(to.listen_addrs().at(0), expected, timeout));
  }

  // A dialled connection and the same connection as the listener accepted it.
  std::pair<QuicConnResult, QuicConnResult> connect(QuicTransport& a, QuicTransport& b, const PeerId& b_id) {
    auto accepting = asio::co_spawn(io_, b.accept(), asio::use_future);
    auto out = dial(a, b, b_id);
    EXPECT_TRUE(out) << out.error().message();
    if (accepting.wait_for(util::testing::kHangGuard) != std::future_status::ready) std::abort();
    auto in = accepting.get();
    EXPECT_TRUE(in) << in.error().message();
    if (!out || !in) std::abort();
    return {*out, *in};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<QuicTransport>> transports_;
  PrivateKey key_a_ = PrivateKey::generate(), key_b_ = PrivateKey::generate();
  PeerId id_a_ = PeerId::from_public_key(key_a_.public_key()), id_b_ = PeerId::from_public_key(key_b_.public_key());
};

INSTANTIATE_TEST_SUITE_P(Loopback, Quic, ::testing::Values("/ip4/127.0.0.1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1"),
                         [](const auto& info) { return info.index == 0 ? "IPv4" : "IPv6"; });

TEST_P(Quic, HandshakeProvesBothPeersAndDialsFromTheListeningSocket) {
  auto a = transport(key_a_), b = transport(key_b_);
  auto [out, in] = connect(*a, *b, id_b_);
  EXPECT_EQ(out.peer, id_b_);
  EXPECT_EQ(out.remote_key, key_b_.public_key());
  EXPECT_EQ(out.remote_addr, b->listen_addrs()[0]);
  EXPECT_EQ(in.peer, id_a_);
  EXPECT_EQ(in.remote_key, key_a_.public_key());
  // The dial left from a's listening port: what b sees is a's listen address.
  EXPECT_EQ(in.remote_addr, a->listen_addrs()[0]);
  EXPECT_EQ(in.local_addr, b->listen_addrs()[0]);
  EXPECT_FALSE(out.conn->is_closed());
}

// A clock that moves one microsecond at each reading: QUIC's time passes only as the
// connections work, never while they wait.
QuicConfig creeping_clock() {
  QuicConfig c;
  auto readings = std::make_shared<std::atomic<int64_t>>(0);
  const auto start = Clock::now();
  c.clock = [readings, start] { return start + std::chrono::microseconds(readings->fetch_add(1)); };
  return c;
}

// Writes `data` on a new stream of `conn`, whose peer echoes, and reads as much back.
Task<Result<Bytes>> first_exchange(std::shared_ptr<MuxedConn> conn, Bytes data, Clock::time_point give_up) {
  auto s = co_await conn->open_stream();
  if (!s) co_return std::unexpected(s.error());
  (*s)->set_read_deadline(give_up);
  if (auto w = co_await (*s)->write(data); !w) co_return std::unexpected(w.error());
  Bytes back(data.size());
  if (auto r = co_await read_exact(**s, back); !r) co_return std::unexpected(r.error());
  co_return back;
}

// The handshake and a stream's first exchange need nothing but the datagrams themselves.
// On a clock that stands still while the connections wait, any of them that waited for
// a timer of QUIC's (pacing by a guessed round-trip time, a probe timeout, a delayed
// acknowledgement) would not end.
TEST_P(Quic, HandshakeAndFirstExchangeWaitForNoTimer) {
  constexpr auto kGiveUp = 30s;  // a hang, not a slow machine
  auto a = transport(key_a_, creeping_clock()), b = transport(key_b_, creeping_clock());
  auto accepting = asio::co_spawn(io_, b->accept(), asio::use_future);
  auto out = dial(*a, *b, id_b_);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(accepting.wait_for(kGiveUp), std::future_status::ready) << "the listener's handshake did not end";
  auto in = accepting.get();
  ASSERT_TRUE(in) << in.error().message();
  asio::co_spawn(io_, echo_streams(in->conn), asio::detached);
  const Bytes probe = pattern_bytes(100, 5);
  auto back = run(first_exchange(out->conn, probe, Clock::now() + kGiveUp));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, probe);
}

// Takes every connection `t` accepts and keeps it open until the transport closes. One the
// listener dropped at once would close under a dialer that has not yet seen its handshake
// end, and that dial would fail.
Task<void> keep_accepting(std::shared_ptr<QuicTransport> t) {
  std::vector<QuicConnResult> kept;
  for (;;) {
    auto in = co_await t->accept();
    if (!in) co_return;
    kept.push_back(std::move(*in));
  }
}

TEST_P(Quic, DialWithoutExpectedPeerOrWithPeerInTheAddress) {
  auto a = transport(key_a_), b = transport(key_b_);
  asio::co_spawn(io_, keep_accepting(b), asio::detached);
  auto any = dial(*a, *b, PeerId());
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(any->peer, id_b_);
  auto full = *Multiaddr::parse(b->listen_addrs()[0].to_string() + "/p2p/" + id_b_.to_base58());
  auto named = run(a->dial(full, PeerId(), 10s));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->peer, id_b_);
}

// Echoes `data` over a new stream of `conn`, whose peer runs echo_streams; true when the
// same bytes came back.
Task<Result<bool>> echo_matches(std::shared_ptr<MuxedConn> conn, Bytes data) {
  auto want = Multihash::sha256(data);
  auto got = co_await exchange_on_new_stream(std::move(conn), std::move(data));
  if (!got) co_return std::unexpected(got.error());
  co_return Multihash::sha256(*got) == want;
}

QuicConfig offload(bool gso, bool gro) {
  QuicConfig c;
  c.udp_gso = gso;
  c.udp_gro = gro;
  return c;
}

// Segmented sends and coalesced receives against one datagram per packet, in every
// pairing: the bytes come back unchanged both ways.
TEST_P(Quic, SegmentationOffloadOnAndOffCarryTheSameBytes) {
  struct Case {
    const char* name;
    QuicConfig dialer, listener;
  };
  const Case cases[] = {
      {"both with offload", offload(true, true), offload(true, true)},
      {"both without", offload(false, false), offload(false, false)},
      {"segmented sends to a peer without coalescing", offload(true, false), offload(true, false)},
      {"coalescing receives from a peer without segmentation", offload(false, true), offload(false, true)},
      {"dialer with, listener without", offload(true, true), offload(false, false)},
  };
  auto data = pattern_bytes(8 * kMiB, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = transport(key_a_, c.dialer), b = transport(key_b_, c.listener);
    auto [out, in] = connect(*a, *b, id_b_);
    asio::co_spawn(io_, echo_streams(in.conn), asio::detached);
    auto same = run(echo_matches(out.conn, data));
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_TRUE(*same);
    out.conn->close();
  }
}

QuicConfig small_windows() {
  QuicConfig c;
  c.stream_window = c.max_stream_window = 64 * 1024;
  c.conn_window = c.max_conn_window = 128 * 1024;
  c.send_buffer = 100 * 1024;
  return c;
}

TEST_P(Quic, UnreadDataOfDroppedStreamsGivesTheWindowBack) {
  QuicConfig cfg = small_windows();
  auto a = transport(key_a_, cfg), b = transport(key_b_, cfg);
  auto [out, in] = connect(*a, *b, id_b_);
  // Each way of leaving data unread fills most of the connection window.
  for (int how = 0; how < 3; ++how) {
    auto r =
        run([](std::shared_ptr<MuxedConn> opener, std::shared_ptr<MuxedConn> taker, int how) -> Task<Result<void>> {
          auto s = co_await opener->open_stream();
          if (!s) co_return std::unexpected(s.error());
          if (auto w = co_await (*s)->write(pattern_bytes(60 * 1024, 3)); !w) co_return w;
          auto t = co_await taker->accept_stream();
          if (!t) co_return std::unexpected(t.error());
          uint8_t one[1];
          if (auto r = co_await (*t)->read_some(one); !r) co_return std::unexpected(r.error());
          if (how == 0) (*t)->reset();
          if (how == 1) co_await (*t)->close();
          if (how == 2) t->reset();  // the handle is dropped
          (*s)->reset();
          co_return Result<void>{};
        }(out.conn, in.conn, how));
    ASSERT_TRUE(r) << r.error().message();
  }
  asio::co_spawn(io_, echo_streams(in.conn), asio::detached);
  auto data = pattern_bytes(1 * kMiB, 4);
  auto got = run(exchange_on_new_stream(out.conn, data));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);
}

// Serves the streams `conn` accepts: one that begins with kFill gets `fill` bytes and is
// then left as it is (its peer never reads them; `filled` counts the writes that ended);
// any other is echoed until its peer half-closes it.
constexpr uint8_t kFill = 'F';

Task<void> fill_or_echo(std::shared_ptr<MuxedConn> conn, size_t fill, std::shared_ptr<std::atomic<int>> filled) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_stream();
    if (!s) co_return;
    auto serve = [](std::shared_ptr<MuxedStream> st, size_t fill,
                    std::shared_ptr<std::atomic<int>> filled) -> Task<void> {
      std::vector<uint8_t> buf(64 * 1024);
      auto n = co_await st->read_some(std::span(buf.data(), 1));
      if (!n) co_return;
      if (buf[0] == kFill) {
        if (co_await st->write(pattern_bytes(fill, 6))) ++*filled;
        co_await st->read_some(buf);  // held until the connection ends
        co_return;
      }
      for (size_t got = *n; got > 0;) {
        if (!co_await st->write(BytesView(buf.data(), got))) co_return;
        auto more = co_await st->read_some(buf);
        got = more ? *more : 0;
      }
      co_await st->close();
    };
    asio::co_spawn(ex, serve(std::move(*s), fill, filled), asio::detached);
  }
}

// Opens a stream on `conn` and writes `fill` bytes on it; gives the stream, held unread.
Task<Result<std::shared_ptr<MuxedStream>>> open_and_fill(std::shared_ptr<MuxedConn> conn, size_t fill,
                                                         std::shared_ptr<std::atomic<int>> filled) {
  auto s = co_await conn->open_stream();
  if (!s) co_return s;
  if (auto w = co_await (*s)->write(pattern_bytes(fill, 6)); !w) co_return std::unexpected(w.error());
  ++*filled;
  co_return s;
}

// Streams whose reader takes nothing, each until its window is full, hold twice the
// connection window; a stream opened after them still negotiates and moves several windows
// of data both ways. However the unread streams came about: as downloads the reader asked
// for, as streams the writer opened that the reader took, or ones it never took.
TEST_P(Quic, StreamsLeftUnreadDoNotHoldUpTheOthers) {
  struct Case {
    const char* name;
    bool reader_opens;    // else the writer opens them
    bool reader_accepts;  // of those the writer opened
  };
  const Case cases[] = {
      {"streams the reader opened", true, true},
      {"streams the writer opened, taken and left unread", false, true},
      {"streams the writer opened, never taken", false, false},
  };
  QuicConfig cfg;
  cfg.stream_window = cfg.max_stream_window = 64 * 1024;
  cfg.conn_window = 128 * 1024;  // two streams' windows
  cfg.max_conn_window = 1024 * 1024;
  // A write of a window and half a send buffer ends only once all but half a send buffer of
  // the window arrived.
  cfg.send_buffer = 4 * 1024;
  const size_t fill = cfg.stream_window + cfg.send_buffer / 2;
  constexpr int kUnread = 4;  // twice the first connection window in all
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = transport(key_a_, cfg), w = transport(key_b_, cfg);
    auto [reader, writer] = connect(*r, *w, id_b_);
    auto filled = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(io_, fill_or_echo(writer.conn, fill, filled), asio::detached);
    // The unread streams, as each side holds them.
    std::vector<std::future<Result<std::shared_ptr<MuxedStream>>>> unread;
    for (int i = 0; i < kUnread; ++i) {
      if (c.reader_opens) {
        auto s = run(reader.conn->open_stream());
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_TRUE(run((*s)->write(Bytes{kFill})));
        std::promise<Result<std::shared_ptr<MuxedStream>>> held;
        held.set_value(std::move(*s));
        unread.push_back(held.get_future());
        continue;
      }
      unread.push_back(asio::co_spawn(io_, open_and_fill(writer.conn, fill, filled), asio::use_future));
      if (c.reader_accepts) unread.push_back(asio::co_spawn(io_, reader.conn->accept_stream(), asio::use_future));
    }
    ASSERT_TRUE(util::testing::eventually([&] { return filled->load() == kUnread; }))
        << filled->load() << " of " << kUnread << " unread streams got their window";
    std::vector<std::shared_ptr<MuxedStream>> held;  // dropped, they would give their windows back
    for (auto& u : unread) {
      ASSERT_EQ(u.wait_for(util::testing::kHangGuard), std::future_status::ready);
      auto s = u.get();
      ASSERT_TRUE(s) << s.error().message();
      held.push_back(std::move(*s));
    }

    auto data = pattern_bytes(3 * cfg.stream_window, 7);
    data[0] = 'E';
    auto got = run(exchange_on_new_stream(reader.conn, data));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
    reader.conn->close();
    writer.conn->close();
  }
}

TEST_P(Quic, ManyConcurrentStreamsBeyondTheInboundLimit) {
  QuicConfig cfg;
  cfg.max_inbound_streams = 32;
  auto a = transport(key_a_, cfg), b = transport(key_b_, cfg);
  auto [out, in] = connect(*a, *b, id_b_);
  asio::co_spawn(io_, echo_streams(in.conn), asio::detached);
  constexpr int kStreams = 150;
  auto one = [](std::shared_ptr<MuxedConn> conn, int i) -> Task<std::string> {
    auto s = co_await conn->open_stream();
    if (!s) co_return "open: " + s.error().message();
    auto data = pattern_bytes(20 * 1024 + i, i);
    auto got = co_await exchange(*s, data);
    if (!got) co_return "exchange: " + got.error().message();
    co_return *got == data ? "" : "wrong bytes";
  };
  std::vector<std::future<std::string>> futs;
  for (int i = 0; i < kStreams; ++i) futs.push_back(asio::co_spawn(io_, one(out.conn, i), asio::use_future));
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(futs[i].wait_for(util::testing::kHangGuard), std::future_status::ready) << "stream " << i;
    EXPECT_EQ(futs[i].get(), "") << "stream " << i;
  }
}

TEST_P(Quic, DialledPeerIdMustMatch) {
  auto a = transport(key_a_), b = transport(key_b_);
  auto other = PeerId::from_public_key(PrivateKey::generate().public_key());
  auto r = dial(*a, *b, other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPeerIdMismatch)) << r.error().message();
  // A /p2p/ part that names another peer than `expected` fails before any packet.
  auto full = *Multiaddr::parse(b->listen_addrs()[0].to_string() + "/p2p/" + other.to_base58());
  auto named = run(a->dial(full, id_b_, 10s));
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().is(ErrPeerIdMismatch)) << named.error().message();
}

TEST_P(Quic, ApplicationProtocolMustMatch) {
  QuicConfig odd;
  odd.alpn = "not-libp2p";
  auto a = transport(key_a_, odd), b = transport(key_b_);
  auto r = dial(*a, *b, id_b_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrTimeout)) << r.error().message();
}

// The libp2p certificate checks run in the QUIC handshake on both sides: a dialer refuses
// a listener's bad certificate with the reason, a listener refuses a dialer's and hands
// out no connection.
TEST_P(Quic, BadCertificatesAreRefusedEitherWay) {
  using tls::testing::Recipe;
  const PrivateKey other = PrivateKey::generate();
  struct Case {
    const char* name;
    bool listener_presents;  // else the dialer presents it
    std::function<void(Recipe&)> edit;
    const char* error;  // in the dialer's error when the dialer refuses
  };
  const Case cases[] = {
      {"listener without the libp2p extension", true, [](Recipe& r) { r.with_extension = false; },
       "lacks the libp2p extension"},
      {"listener certificate expired", true,
       [](Recipe& r) {
         r.not_before = std::chrono::seconds(-7200);
         r.not_after = std::chrono::seconds(-3600);
       },
       "expired"},
      {"listener extension signed over another key", true, [](Recipe& r) { r.sign_other_key = true; },
       "signature invalid"},
      {"dialer without the libp2p extension", false, [](Recipe& r) { r.with_extension = false; }, ""},
      {"dialer extension naming another peer", false, [&](Recipe& r) { r.claimed = &other; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recipe recipe(c.listener_presents ? key_b_ : key_a_);
    c.edit(recipe);
    QuicConfig bad;
    bad.certificate = tls::testing::make(recipe);
    auto a = transport(key_a_, c.listener_presents ? QuicConfig{} : bad);
    auto b = transport(key_b_, c.listener_presents ? bad : QuicConfig{});
    auto r = dial(*a, *b, id_b_);
    if (c.listener_presents) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    } else if (r) {
      // In TLS 1.3 the dialer is done before the listener has checked it: the listener's
      // refusal then closes the connection.
      EXPECT_TRUE(util::testing::eventually([&] { return r->conn->is_closed(); }));
    } else {
      EXPECT_FALSE(r.error().is(ErrTimeout)) << r.error().message();
    }
    auto accepted = run(util::with_timeout(b->accept(), 300ms, ErrTimeout));
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().is(ErrTimeout)) << accepted.error().message();
  }
}

// "/ip4|ip6/<loopback>/udp/<port>/quic-v1" for the family under test.
Multiaddr loopback_quic(const std::string& family_addr, uint16_t port) {
  return *Multiaddr::parse(family_addr.substr(0, family_addr.find("/udp/")) + "/udp/" + std::to_string(port) +
                           "/quic-v1");
}

// Where nothing listens the system answers the dial's first datagram with "port
// unreachable": the dial ends refused at once, as a TCP connect does, however long its
// handshake may take. The report ends that dial only: a connection the same socket
// carries to another peer goes on.
TEST_P(Quic, DialWhereNothingListensIsRefusedAtOnce) {
  auto a = transport(key_a_), b = transport(key_b_);
  auto [out, in] = connect(*a, *b, id_b_);
  asio::co_spawn(io_, echo_streams(in.conn), asio::detached);
  uint16_t port = 0;
  {
    asio::ip::udp::socket s(io_, loopback());
    port = s.local_endpoint().port();
  }
  // A limit far past the hang guard: only the refusal can end this dial in time.
  auto r = run(a->dial(loopback_quic(GetParam(), port), id_b_, 10min));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::connection_refused) << r.error().message();
  EXPECT_FALSE(r.error().is(ErrTimeout)) << r.error().message();
  EXPECT_FALSE(out.conn->is_closed());
  auto echoed = run(echo_matches(out.conn, pattern_bytes(1000, 3)));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(*echoed);
}

// A port that takes datagrams and never answers: the dial waits out its limit.
TEST_P(Quic, DialToASilentPortTimesOut) {
  auto a = transport(key_a_);
  asio::ip::udp::socket silent(io_, loopback());
  auto r = run(a->dial(loopback_quic(GetParam(), silent.local_endpoint().port()), id_b_, 300ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
}

// Carries the datagrams between a dialer and the listener at `target`, as a path of the
// network would, and loses those of one direction while told to.
class LossyPath {
 public:
  enum Side { kToDialer, kToListener };

  LossyPath(asio::io_context& io, const asio::ip::udp::endpoint& loopback, asio::ip::udp::endpoint target)
      : strand_(asio::make_strand(io)), front_(strand_, loopback), back_(strand_, loopback), target_(target) {
    carriers_ = 2;
    asio::co_spawn(strand_, carry(front_, back_, kToListener), asio::detached);
    asio::co_spawn(strand_, carry(back_, front_, kToDialer), asio::detached);
  }
  ~LossyPath() {
    asio::post(strand_, [this] {
      front_.close();
      back_.close();
    });
    stopped_.wait_until([this] { return carriers_ == 0; });
  }

  // Where the dialer dials.
  Multiaddr address() const { return quic::quic_multiaddr(front_.local_endpoint()); }
  void lose(Side side, bool on) {
    losing_[side] = on;
    if (!on) lose_from_[side] = kNever;
  }
  // Loses the datagrams of `side` that come after its first `kept` ones, until lose(side, false).
  void lose_after(Side side, size_t kept) { lose_from_[side] = kept; }
  size_t lost(Side side) const { return lost_[side]; }
  util::testing::Waiter& changes() { return changed_; }

 private:
  Task<void> carry(asio::ip::udp::socket& from, asio::ip::udp::socket& to, Side side) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      asio::ip::udp::endpoint sender;
      auto [ec, n] = co_await from.async_receive_from(asio::buffer(buf), sender, use_tuple);
      if (ec == asio::error::operation_aborted || !from.is_open()) break;
      if (ec) continue;
      if (side == kToListener) dialer_ = sender;
      if (losing_[side] || carried_[side]++ >= lose_from_[side]) {
        ++lost_[side];
        changed_.notify();
        continue;
      }
      boost::system::error_code sent;
      to.send_to(asio::buffer(buf.data(), n), side == kToListener ? target_ : dialer_, 0, sent);
    }
    stopped_.notify();
    --carriers_;  // the last touch of the path: it may be gone right after
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::udp::socket front_, back_;  // the dialer's side, the listener's side
  const asio::ip::udp::endpoint target_;
  asio::ip::udp::endpoint dialer_;  // on the strand
  static constexpr size_t kNever = SIZE_MAX;
  std::atomic<bool> losing_[2] = {false, false};
  std::atomic<size_t> lose_from_[2] = {kNever, kNever};
  size_t carried_[2] = {0, 0};  // on the strand
  std::atomic<size_t> lost_[2] = {0, 0};
  std::atomic<int> carriers_{0};
  util::testing::Waiter changed_, stopped_;
};

// One side ends a connection and its CONNECTION_CLOSE is lost on the way. The other side
// learns of the end from the answer to its next packet: the close once more, or, once the
// closing side has let go of the connection too (past the idle time-out), a stateless
// reset. Its next stream fails at once instead of waiting out its own idle time-out.
TEST_P(Quic, ConnectionTheOtherSideNoLongerHasEndsAtItsNextPacket) {
  const struct {
    const char* name;
    bool listener_closes;
    bool long_ago;  // the next packet comes after the closing side's idle time-out
  } rows[] = {
      {"the listener closes", true, false},
      {"the dialer closes", false, false},
      {"the listener closed long ago", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The listener's QUIC time, which the last row moves past the idle time-out.
    auto ahead = std::make_shared<std::atomic<int64_t>>(0);
    QuicConfig listener_cfg;
    listener_cfg.clock = [ahead] { return Clock::now() + std::chrono::seconds(ahead->load()); };
    auto a = transport(key_a_), b = transport(key_b_, listener_cfg);
    LossyPath path(io_, loopback(), *quic::quic_endpoint(b->listen_addrs().at(0), false));
    auto accepting = asio::co_spawn(io_, b->accept(), asio::use_future);
    auto out = run(a->dial(path.address(), id_b_, 10s));
    ASSERT_TRUE(out) << out.error().message();
    auto in = accepting.get();
    ASSERT_TRUE(in) << in.error().message();
    asio::co_spawn(io_, echo_streams(in->conn), asio::detached);
    asio::co_spawn(io_, echo_streams(out->conn), asio::detached);
    auto echoed = run(echo_matches(out->conn, pattern_bytes(1000, 4)));
    ASSERT_TRUE(echoed && *echoed);

    auto& closing = row.listener_closes ? *in : *out;
    auto& other = row.listener_closes ? *out : *in;
    const auto side = row.listener_closes ? LossyPath::kToDialer : LossyPath::kToListener;
    path.lose(side, true);
    closing.conn->close();
    ASSERT_TRUE(path.changes().wait_until([&] { return path.lost(side) > 0; }));
    if (row.long_ago) ahead->store(3600);
    path.lose(side, false);

    // (A packet of the other side's still on its way may have drawn the answer already.)
    auto r = run(exchange_on_new_stream(other.conn, pattern_bytes(1000, 5)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrReset)) << r.error().message();
    EXPECT_THAT(r.error().message(), Not(HasSubstr("idle"))) << r.error().message();
    EXPECT_TRUE(other.conn->is_closed());
  }
}

// The listener gives up on a handshake whose last flight never reached it, while the
// dialer, which got the listener's flight, has finished it. The listener may not send a
// close before the dialer proved its address, and the dialer's next packets begin with
// Handshake packets until the listener confirms the handshake; they get a stateless reset
// all the same, and the dialer's next stream fails at once instead of waiting out its own
// idle time-out.
TEST_P(Quic, HandshakeTheListenerGaveUpOnEndsAtTheDialersNextPacket) {
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  auto changed = std::make_shared<util::testing::Waiter>();
  QuicConfig listener_cfg;
  listener_cfg.handshake_timeout = 1s;
  // The listener's handshake ends, either way, when it lets go of what admission gave it.
  listener_cfg.admit_inbound = [gave_up, changed](const Multiaddr&, std::function<void()>) {
    return std::shared_ptr<void>(new int(0), [gave_up, changed](void* p) {
      delete static_cast<int*>(p);
      *gave_up = true;
      changed->notify();
    });
  };
  auto a = transport(key_a_), b = transport(key_b_, listener_cfg);
  LossyPath path(io_, loopback(), *quic::quic_endpoint(b->listen_addrs().at(0), false));
  path.lose_after(LossyPath::kToListener, 1);  // all but the dialer's first Initial
  auto out = run(a->dial(path.address(), id_b_, 10s));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(changed->wait_until([&] { return gave_up->load(); }));
  path.lose(LossyPath::kToListener, false);

  auto r = run(exchange_on_new_stream(out->conn, pattern_bytes(1000, 6)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrReset)) << r.error().message();
  EXPECT_THAT(r.error().message(), Not(HasSubstr("idle"))) << r.error().message();
  EXPECT_TRUE(out->conn->is_closed());
}

// A packet for a connection the listener does not have, long enough to be answered
// without amplification, gets a stateless reset: a short header packet smaller than it.
TEST_P(Quic, PacketForNoConnectionGetsAStatelessReset) {
  auto b = transport(key_b_);
  asio::ip::udp::socket raw(io_, loopback());
  Bytes packet = pattern_bytes(1200, 10);
  packet[0] = 0x41;  // a short header, then an id nobody has
  raw.send_to(asio::buffer(packet), *quic::quic_endpoint(b->listen_addrs().at(0), false));
  std::array<uint8_t, 2048> buf;
  // Half the hang guard: a listener that stays silent fails the test rather than ending it.
  auto answer = run(util::with_timeout(
      [&]() -> Task<Result<size_t>> {
        auto [ec, n] = co_await raw.async_receive(asio::buffer(buf), use_tuple);
        if (ec) co_return fail(Error::from_code("receive", ec));
        co_return n;
      }(),
      util::testing::kHangGuard / 2, ErrTimeout));
  ASSERT_TRUE(answer) << answer.error().message();
  const size_t got = *answer;
  EXPECT_GE(got, 21u);
  EXPECT_LT(got, packet.size());
  EXPECT_EQ(buf[0] & 0xc0, 0x40);
}

TEST_P(Quic, GarbageDatagramsAreIgnored) {
  auto a = transport(key_a_), b = transport(key_b_);
  auto to = *quic::quic_endpoint(b->listen_addrs()[0], false);
  asio::ip::udp::socket raw(io_, loopback());
  Bytes initial_like = pattern_bytes(1200, 9);
  initial_like[0] = 0xc0;  // a long header with nonsense after it
  Bytes unknown_version = initial_like;
  unknown_version[1] = 0x1a, unknown_version[2] = 0x2a, unknown_version[3] = 0x3a, unknown_version[4] = 0x4a;
  // A well-formed QUIC v1 Initial header whose protected part is noise: it gets as far as
  // a new connection, which cannot decrypt it.
  Bytes initial_v1 = {0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0x44, 0xd0};
  initial_v1.resize(1250, 0x5a);
  const Bytes datagrams[] = {{},           {0x00},          pattern_bytes(40, 7), {0x40, 1, 2, 3},
                             initial_like, unknown_version, initial_v1,           pattern_bytes(65000, 8)};
  for (const auto& d : datagrams) raw.send_to(asio::buffer(d), to);
  auto [out, in] = connect(*a, *b, id_b_);
  EXPECT_EQ(out.peer, id_b_);
}

TEST_P(Quic, ClosedTransportRefusesWork) {
  auto a = transport(key_a_), b = transport(key_b_);
  auto accepting = asio::co_spawn(io_, b->accept(), asio::use_future);
  b->close();
  auto acc = accepting.get();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(acc.error().is(ErrClosed)) << acc.error().message();
  a->close();
  auto r = dial(*a, *b, id_b_, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed)) << r.error().message();
}

TEST(QuicListen, TakenPortFails) {
  asio::io_context io;
  auto first = QuicTransport::create(io.get_executor(), PrivateKey::generate(),
                                     {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")});
  ASSERT_TRUE(first) << first.error().message();
  auto taken = (*first)->listen_addrs().at(0);
  auto second = QuicTransport::create(io.get_executor(), PrivateKey::generate(), {taken});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr(taken.to_string()));
  EXPECT_FALSE(
      QuicTransport::create(io.get_executor(), PrivateKey::generate(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")}));
}

// Loss on the loopback of a namespace of the test's own: every byte still arrives, in
// order. tc netem drops at random where the kernel has it, else an nftables rule does.
TEST(QuicLoss, EveryByteArrivesDespiteLoss) {
  if (auto why = netns_testing::unavailable(); !why.empty()) KB_SKIP_OR_FAIL(why);
  asio::io_context io;
  util::testing::IoThreads threads(io, 4);
  auto run = [&](auto task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    if (fut.wait_for(util::testing::kHangGuard) != std::future_status::ready) std::abort();
    return fut.get();
  };
  const auto data = pattern_bytes(4 * kMiB, 21);
  for (int percent : {1, 5}) {
    SCOPED_TRACE(percent);
    netns_testing::NetNs ns("quic-loss");
    ASSERT_EQ(ns.error(), "");
    const std::string loss = std::to_string(percent) + "%";
    if (ns.sh({"tc", "qdisc", "add", "dev", "lo", "root", "netem", "loss", loss}) != 0) {
      const std::string rule =
          "table inet kbloss {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
          "  meta l4proto udp numgen random mod 100 < " +
          std::to_string(percent) + " drop\n }\n}\n";
      if (ns.nft(rule) != 0) KB_SKIP_OR_FAIL("needs tc netem or nftables to drop packets");
    }
    const auto key_a = PrivateKey::generate(), key_b = PrivateKey::generate();
    const auto listen = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    // Sockets belong to the namespace of the thread that opens them.
    auto a = ns.call([&] { return QuicTransport::create(io.get_executor(), key_a, {listen}); });
    auto b = ns.call([&] { return QuicTransport::create(io.get_executor(), key_b, {listen}); });
    ASSERT_TRUE(a && b);
    auto accepting = asio::co_spawn(io, (*b)->accept(), asio::use_future);
    auto out = run((*a)->dial((*b)->listen_addrs().at(0), PeerId::from_public_key(key_b.public_key()), 30s));
    ASSERT_TRUE(out) << out.error().message();
    auto in = accepting.get();
    ASSERT_TRUE(in) << in.error().message();
    asio::co_spawn(io, echo_streams(in->conn), asio::detached);
    auto same = run(echo_matches(out->conn, data));
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_TRUE(*same);
    (*a)->close();
    (*b)->close();
  }
}

}  // namespace
}  // namespace kb::p2p
