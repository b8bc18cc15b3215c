// What every muxer promises through MuxedConn and MuxedStream (stream.hpp), checked on
// each alike: yamux sessions over an in-memory pipe, and QUIC connections on IPv4 and
// IPv6 loopback. Streams open and accept either way, carry bytes in order, half-close
// apart from reset, hold deadlines, wait while the peer does not read, and end with
// their connection. What is particular to one muxer stays in its own tests.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/quic/quic.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"
#include "internal/p2p/testing/stream_data.hpp"
#include "internal/p2p/yamux/flow_control.hpp"
#include "internal/p2p/yamux/yamux.hpp"
#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/waiter.hpp"

// g++ 12 at -O1 takes Asio's coroutine frame allocation for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using StreamPtr = std::shared_ptr<MuxedStream>;
using ConnPtr = std::shared_ptr<MuxedConn>;

constexpr size_t kMiB = 1 << 20;

using testing::as_bytes;
using testing::pattern;
using testing::read_to_end;

// Writes `data` and half-closes while reading everything the peer sends back.
Task<Result<std::string>> exchange(StreamPtr s, Bytes data) {
  using namespace asio::experimental::awaitable_operators;
  auto writer = [](StreamPtr s, Bytes data) -> Task<Result<void>> {
    if (auto w = co_await s->write(data); !w) co_return w;
    co_return co_await s->close_write();
  };
  auto [written, got] = co_await (writer(s, std::move(data)) && read_to_end(*s));
  if (!written) co_return std::unexpected(written.error());
  co_return got;
}

// Echoes every stream `conn` accepts until the peer half-closes it.
Task<void> echo_streams(ConnPtr conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto t = co_await conn->accept_stream();
    if (!t) co_return;
    auto echo = [](StreamPtr t) -> Task<void> {
      Bytes buf(64 * 1024);
      for (;;) {
        auto n = co_await t->read_some(buf);
        if (!n) break;
        auto w = co_await t->write(BytesView(buf).first(*n));
        if (!w) co_return;
      }
      co_await t->close();
    };
    asio::co_spawn(ex, echo(*t), asio::detached);
  }
}

// Windows far smaller than the data of the bulk cases.
enum class Windows { normal, small };

// A muxer under test, and where muxers differ within the contract.
struct Muxer {
  std::string name;
  // What a writer gets out under small windows, at least, before it waits for its reader.
  size_t small_in_flight;
  // A reset reaches the peer for both directions in one go (yamux's RST), so once the peer
  // read the reset its writes fail too; QUIC stops the peer's writing with a frame of its
  // own that may come later.
  bool reset_ends_peer_writes_at_once;
  // A full close tells the peer's writer that nobody reads any more (QUIC's STOP_SENDING);
  // a yamux close only half-closes on the wire.
  bool close_ends_peer_writes;
  // A read whose deadline has already passed fails even with data waiting; QUIC hands out
  // what has arrived.
  bool past_deadline_fails_with_data_waiting;
  // Opening on a connection this side closed fails with ErrClosed itself; QUIC's error
  // says so in its text alone.
  bool open_after_close_is_err_closed;
};

const Muxer kYamux{"yamux", yamux::kInitialWindow, true, false, true, true};
const Muxer kQuic4{"quic_ipv4", 64 * 1024, false, true, false, false};
const Muxer kQuic6{"quic_ipv6", 64 * 1024, false, true, false, false};

void PrintTo(const Muxer& m, std::ostream* os) { *os << m.name; }

// Writes until the peer's answer to a reset or close stops the writes; the error they end
// with. Nobody reads them, so they cannot go on for good.
Task<Result<void>> write_until_stopped(StreamPtr s) {
  const Bytes chunk(16 * 1024);
  for (;;) {
    auto w = co_await s->write(chunk);
    if (!w) co_return w;
  }
}

// Opens a stream on `a` with `first` as its first bytes (a stream reaches the peer with
// them) and accepts it on `b`: the two ends.
Task<Result<std::pair<StreamPtr, StreamPtr>>> open_pair(ConnPtr a, ConnPtr b, std::string_view first) {
  auto s = co_await a->open_stream();
  if (!s) co_return std::unexpected(s.error());
  if (auto w = co_await (*s)->write(testing::as_bytes(first)); !w) co_return std::unexpected(w.error());
  auto t = co_await b->accept_stream();
  if (!t) co_return std::unexpected(t.error());
  co_return std::pair{*s, *t};
}

QuicConfig small_quic_windows() {
  QuicConfig c;
  c.stream_window = c.max_stream_window = 64 * 1024;
  c.conn_window = c.max_conn_window = 128 * 1024;
  c.send_buffer = 100 * 1024;
  return c;
}

class StreamConformance : public ::testing::TestWithParam<Muxer> {
 protected:
  // Closed connections wind down by themselves: their coroutines end and the pool runs dry.
  void TearDown() override {
    for (auto& c : conns_) c->close();
    conns_.clear();
    for (auto& t : transports_) t->close();
    transports_.clear();
    if (!threads_.wind_down(util::testing::kHangGuard)) ADD_FAILURE() << "coroutines still running after the test";
  }

  // Two connected ends: `first` opened the connection, `second` took it.
  std::pair<ConnPtr, ConnPtr> connect(Windows w = Windows::normal) {
    const Muxer& m = GetParam();
    if (m.name == kYamux.name) {
      YamuxConfig cfg;
      if (w == Windows::small) cfg.max_stream_window = yamux::kInitialWindow;
      auto [x, y] = memory_pipe(io_.get_executor());
      return keep(YamuxSession::start(asio::make_strand(io_), x, true, cfg),
                  YamuxSession::start(asio::make_strand(io_), y, false, cfg));
    }
    const std::string listen = m.name == kQuic4.name ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip6/::1/udp/0/quic-v1";
    const QuicConfig cfg = w == Windows::small ? small_quic_windows() : QuicConfig{};
    const PrivateKey ka = PrivateKey::generate(), kb = PrivateKey::generate();
    auto a = QuicTransport::create(io_.get_executor(), ka, {*Multiaddr::parse(listen)}, cfg);
    auto b = QuicTransport::create(io_.get_executor(), kb, {*Multiaddr::parse(listen)}, cfg);
    if (!a || !b) {
      ADD_FAILURE() << "QUIC on " << listen << ": " << (a ? b.error() : a.error()).message();
      std::abort();
    }
    transports_.push_back(*a);
    transports_.push_back(*b);
    auto accepting = asio::co_spawn(io_, (*b)->accept(), asio::use_future);
    auto dialling = asio::co_spawn(
        io_, (*a)->dial((*b)->listen_addrs().at(0), PeerId::from_public_key(kb.public_key()), 10s), asio::use_future);
    auto out = dialling.get();
    auto in = accepting.get();
    if (!out || !in) {
      ADD_FAILURE() << "QUIC handshake: " << (out ? in.error() : out.error()).message();
      std::abort();
    }
    return keep(out->conn, in->conn);
  }

  // Runs the test's coroutine on the pool and waits for it.
  template <class F>
  void run(F body) {
    util::testing::run_coroutine(io_, std::move(body));
  }

  asio::io_context io_;
  util::testing::IoThreads threads_{io_, 4};

 private:
  std::pair<ConnPtr, ConnPtr> keep(ConnPtr a, ConnPtr b) {
    conns_.push_back(a);
    conns_.push_back(b);
    return {a, b};
  }

  std::vector<ConnPtr> conns_;
  std::vector<std::shared_ptr<QuicTransport>> transports_;
};

INSTANTIATE_TEST_SUITE_P(Muxers, StreamConformance, ::testing::Values(kYamux, kQuic4, kQuic6),
                         [](const auto& info) { return info.param.name; });

// A stream reaches the peer with its first bytes (QUIC shows it no sooner), so each
// case writes before the other side accepts.
TEST_P(StreamConformance, OpenAcceptEchoEitherWay) {
  auto [a, b] = connect();
  for (bool first_opens : {true, false}) {
    SCOPED_TRACE(first_opens ? "dialling side opens" : "accepting side opens");
    run([&, a = a, b = b]() -> Task<void> {
      ConnPtr opener = first_opens ? a : b, taker = first_opens ? b : a;
      auto s = co_await opener->open_stream();
      CO_ASSERT(s);
      CO_ASSERT_OK(co_await (*s)->write(as_bytes("ping")));
      auto t = co_await taker->accept_stream();
      CO_ASSERT(t);
      Bytes got(4);
      CO_ASSERT_OK(co_await read_exact(**t, got));
      EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
      CO_ASSERT_OK(co_await (*t)->write(as_bytes("PONG")));
      CO_ASSERT_OK(co_await read_exact(**s, got));
      EXPECT_EQ(std::string(got.begin(), got.end()), "PONG");

      CO_ASSERT_OK(co_await (*s)->write(as_bytes(" and the rest")));
      CO_ASSERT_OK(co_await (*s)->close_write());
      auto rest = co_await read_to_end(**t);
      EXPECT_EQ(rest, " and the rest");
      co_await (*t)->close();
      auto back = co_await read_to_end(**s);
      EXPECT_EQ(back, "");
    });
  }
}

TEST_P(StreamConformance, ManyConcurrentStreams) {
  static constexpr int kStreams = 200;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  auto [a, b] = connect();
  run([&, a = a, b = b]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(b), asio::detached);
    Done done(ex, kStreams);
    auto client = [](ConnPtr a, Done& done, int i) -> Task<void> {
      // Sizes from one byte to past the first window.
      Bytes msg = pattern(size_t(i) * 1500 + 1, size_t(i));
      bool ok = false;
      auto s = co_await a->open_stream();
      if (s) {
        auto back = co_await exchange(*s, msg);
        ok = back && *back == std::string(msg.begin(), msg.end());
      }
      done.try_send(boost::system::error_code{}, ok);
    };
    for (int i = 0; i < kStreams; ++i) asio::co_spawn(asio::make_strand(io_), client(a, done, i), asio::detached);
    int good = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto [ec, ok] = co_await done.async_receive(use_tuple);
      good += ok;
    }
    EXPECT_EQ(good, kStreams);
  });
}

TEST_P(StreamConformance, EchoesSeveralMebibytes) {
  struct Case {
    const char* name;
    Windows windows;
    size_t bytes;
  };
  for (const Case& c : {Case{"default windows", Windows::normal, 8 * kMiB},
                        Case{"windows far smaller than the data", Windows::small, 3 * kMiB}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = connect(c.windows);
    run([&, a = a, b = b]() -> Task<void> {
      asio::co_spawn(co_await asio::this_coro::executor, echo_streams(b), asio::detached);
      const Bytes data = pattern(c.bytes, 1);
      auto s = co_await a->open_stream();
      CO_ASSERT(s);
      auto got = co_await exchange(*s, data);
      CO_ASSERT(got);
      EXPECT_EQ(got->size(), data.size());
      EXPECT_TRUE(*got == std::string(data.begin(), data.end()));
    });
  }
}

TEST_P(StreamConformance, HalfCloseAndResetAreDistinct) {
  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case& c : {Case{"half-close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = connect();
    run([&, a = a, b = b]() -> Task<void> {
      auto ends = co_await open_pair(a, b, "hello");
      CO_ASSERT_OK(ends);
      auto [s, t] = *ends;
      uint8_t buf[5];
      CO_ASSERT_OK(co_await read_exact(*t, buf));

      if (c.reset) {
        s->reset();
      } else {
        CO_ASSERT_OK(co_await s->close_write());
      }
      auto r = co_await t->read_some(buf);
      CO_ASSERT(!r);
      EXPECT_TRUE(r.error().is(c.reset ? ErrReset : ErrEof)) << r.error().message();

      // After a half-close the other direction still works; after a reset nothing does.
      if (c.reset) {
        auto back = co_await s->read_some(buf);
        EXPECT_TRUE(!back && back.error().is(ErrReset));
        auto w = co_await s->write(as_bytes("x"));
        EXPECT_TRUE(!w && w.error().is(ErrReset));
        if (GetParam().reset_ends_peer_writes_at_once) {
          w = co_await t->write(as_bytes("reply"));
        } else {
          w = co_await write_until_stopped(t);
        }
        EXPECT_TRUE(!w && w.error().is(ErrReset)) << (w ? "" : w.error().message());
      } else {
        auto w = co_await t->write(as_bytes("reply"));
        EXPECT_TRUE(w);
        co_await t->close();
        auto back = co_await read_to_end(*s);
        EXPECT_EQ(back, "reply");
      }
    });
  }
}

// Bytes the peer sent before it reset the stream are read before the reset, however soon
// the reset follows them: an answer written just before a reset is not lost to it. This
// side's own reset drops what it has not read.
TEST_P(StreamConformance, BytesBeforeThePeersResetAreReadFirst) {
  struct Case {
    const char* name;
    bool peer_resets;
    const char* then_read;
  };
  for (const Case& c : {Case{"peer resets", true, "llo"}, Case{"this side resets", false, ""}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = connect();
    run([&, a = a, b = b]() -> Task<void> {
      auto ends = co_await open_pair(a, b, "hello");
      CO_ASSERT_OK(ends);
      auto [s, t] = *ends;
      // "he" is taken; "llo" has arrived with it and waits unread.
      uint8_t two[2];
      CO_ASSERT_OK(co_await read_exact(*t, two));
      if (c.peer_resets) {
        // The peer resets only once it knows all of "hello" is here.
        CO_ASSERT_OK(co_await t->write(as_bytes("k")));
        uint8_t one[1];
        CO_ASSERT_OK(co_await read_exact(*s, one));
        s->reset();
        // With writes failing, the reset is here or on its way.
        auto w = co_await write_until_stopped(t);
        EXPECT_TRUE(!w && w.error().is(ErrReset)) << (w ? "" : w.error().message());
      } else {
        t->reset();
      }
      auto got = co_await testing::read_until_failure(*t);
      EXPECT_EQ(got.bytes, c.then_read);
      EXPECT_TRUE(got.end.is(ErrReset)) << got.end.message();
    });
  }
}

TEST_P(StreamConformance, WriterSeesThePeerStopReading) {
  auto [a, b] = connect();
  for (bool reset : {false, true}) {
    if (!reset && !GetParam().close_ends_peer_writes) continue;
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    run([&, a = a, b = b]() -> Task<void> {
      auto s = co_await a->open_stream();
      CO_ASSERT(s);
      CO_ASSERT_OK(co_await (*s)->write(as_bytes("x")));
      auto t = co_await b->accept_stream();
      CO_ASSERT(t);
      if (reset) {
        (*t)->reset();
      } else {
        co_await (*t)->close();
      }
      // The writer learns of it once the peer's answer arrives; until then its writes go out.
      auto w = co_await write_until_stopped(*s);
      EXPECT_TRUE(!w && w.error().is(ErrReset)) << (w ? "" : w.error().message());
    });
  }
}

TEST_P(StreamConformance, ReadDeadlines) {
  auto [a, b] = connect();
  run([&, a = a, b = b]() -> Task<void> {
    auto s = co_await a->open_stream();
    CO_ASSERT(s);
    CO_ASSERT_OK(co_await (*s)->write(as_bytes("early")));
    auto t = co_await b->accept_stream();
    CO_ASSERT(t);
    uint8_t buf[16];

    Result<size_t> r = 0;
    if (GetParam().past_deadline_fails_with_data_waiting) {
      // A deadline in the past fails the read even with data waiting.
      (*t)->set_read_deadline(Clock::now() - 1s);
      r = co_await (*t)->read_some(buf);
      EXPECT_TRUE(!r && r.error().is(ErrTimeout));
      (*t)->set_read_deadline(Clock::time_point::max());
    }
    CO_ASSERT_OK(co_await read_exact(**t, std::span(buf, 5)));

    // A pending read ends when its deadline passes, and reads fail until it moves.
    (*t)->set_read_deadline(Clock::now() + 30ms);
    r = co_await (*t)->read_some(buf);
    EXPECT_TRUE(!r && r.error().is(ErrTimeout));
    r = co_await (*t)->read_some(buf);
    EXPECT_TRUE(!r && r.error().is(ErrTimeout));

    // A deadline set by another task ends a read that is already waiting.
    (*t)->set_read_deadline(Clock::time_point::max());
    auto expire = [](StreamPtr t) -> Task<void> {
      t->set_read_deadline(Clock::now());
      co_return;
    };
    asio::co_spawn(co_await asio::this_coro::executor, expire(*t), asio::detached);
    r = co_await (*t)->read_some(buf);
    EXPECT_TRUE(!r && r.error().is(ErrTimeout));

    // The stream is whole once the deadline is moved away.
    (*t)->set_read_deadline(Clock::time_point::max());
    CO_ASSERT_OK(co_await (*s)->write(as_bytes("late")));
    CO_ASSERT_OK(co_await (*s)->close_write());
    auto rest = co_await read_to_end(**t);
    EXPECT_EQ(rest, "late");
  });
}

// The write side's deadline, and back-pressure: with nobody reading, a writer waits once
// the window is used, until its deadline; what it got out by then arrives whole.
TEST_P(StreamConformance, WriteDeadlineLeavesTheStreamUsable) {
  using Got = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::string>)>;
  auto [a, b] = connect(Windows::small);
  run([&, a = a, b = b]() -> Task<void> {
    auto s = co_await a->open_stream();
    CO_ASSERT(s);
    // A deadline in the past fails the write at once, and set_deadline moves both.
    (*s)->set_write_deadline(Clock::now() - 1ms);
    auto w = co_await (*s)->write(as_bytes("x"));
    EXPECT_TRUE(!w && w.error().is(ErrTimeout));
    (*s)->set_deadline(Clock::time_point::max());

    Bytes big = pattern(kMiB);
    // Nobody reads yet: what a writer gets out before it waits goes without a deadline (one
    // with a deadline could find it passed when a busy machine runs it late) ...
    const size_t first = GetParam().small_in_flight;
    CO_ASSERT_OK(co_await (*s)->write(BytesView(big).first(first)));
    // ... then the window runs out and the write times out.
    (*s)->set_write_deadline(Clock::now() + 50ms);
    w = co_await (*s)->write(BytesView(big).subspan(first));
    CO_ASSERT(!w);
    EXPECT_TRUE(w.error().is(ErrTimeout));
    w = co_await (*s)->write(as_bytes("x"));
    EXPECT_TRUE(!w && w.error().is(ErrTimeout));

    // Now the peer reads, and the moved deadline lets the writer go on.
    Got got_ch(co_await asio::this_coro::executor, 1);
    auto reader = [](ConnPtr b, Got& out) -> Task<void> {
      auto t = co_await b->accept_stream();
      Result<std::string> got = fail("no stream");
      if (t) got = co_await read_to_end(**t);
      out.try_send(boost::system::error_code{}, std::move(got));
    };
    asio::co_spawn(co_await asio::this_coro::executor, reader(b, got_ch), asio::detached);
    (*s)->set_write_deadline(Clock::time_point::max());
    CO_ASSERT_OK(co_await (*s)->write(as_bytes("tail")));
    CO_ASSERT_OK(co_await (*s)->close_write());
    auto [ec, got] = co_await got_ch.async_receive(use_tuple);
    CO_ASSERT(got && got->size() > 4);
    // The first write and a prefix of the timed-out one, then the later bytes: nothing torn.
    size_t prefix = got->size() - 4;
    EXPECT_GE(prefix, first);
    EXPECT_LT(prefix, big.size());
    EXPECT_EQ(got->substr(prefix), "tail");
    EXPECT_EQ(std::memcmp(got->data(), big.data(), prefix), 0);
  });
}

// A caller may give up on a read or an accept (racing it against a timer); later
// wake-ups must still arrive.
TEST_P(StreamConformance, CancelledWaitsLeaveTheStreamWorking) {
  using namespace asio::experimental::awaitable_operators;
  auto [a, b] = connect();
  run([&, a = a, b = b]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t1(ex, 20ms);
    auto first = co_await (b->accept_stream() || t1.async_wait(use_tuple));
    EXPECT_EQ(first.index(), 1u);

    auto s = co_await a->open_stream();
    CO_ASSERT(s);
    CO_ASSERT_OK(co_await (*s)->write(as_bytes("first")));
    auto t = co_await b->accept_stream();
    CO_ASSERT(t);
    Bytes buf(8);
    CO_ASSERT_OK(co_await read_exact(**t, std::span(buf.data(), 5)));
    for (int round = 0; round < 3; ++round) {
      asio::steady_timer t2(ex, 20ms);
      auto r = co_await ((*t)->read_some(buf) || t2.async_wait(use_tuple));
      EXPECT_EQ(r.index(), 1u);
    }
    CO_ASSERT_OK(co_await (*s)->write(as_bytes("still")));
    CO_ASSERT_OK(co_await (*s)->close_write());
    auto got = co_await read_to_end(**t);
    EXPECT_EQ(got, "still");
  });
}

TEST_P(StreamConformance, ClosingEndsEveryStreamOnBothSides) {
  auto [a, b] = connect();
  run([&, a = a, b = b]() -> Task<void> {
    auto s = co_await a->open_stream();
    CO_ASSERT(s);
    CO_ASSERT_OK(co_await (*s)->write(as_bytes("x")));
    auto t = co_await b->accept_stream();
    CO_ASSERT(t);
    uint8_t buf[4];
    CO_ASSERT_OK(co_await read_exact(**t, std::span(buf, 1)));
    a->close();
    EXPECT_TRUE(a->is_closed());
    auto r = co_await (*s)->read_some(buf);
    EXPECT_TRUE(!r && r.error().is(ErrReset));
    auto o = co_await a->open_stream();
    CO_ASSERT(!o);
    if (GetParam().open_after_close_is_err_closed) {
      EXPECT_TRUE(o.error().is(ErrClosed)) << o.error().message();
    }

    r = co_await (*t)->read_some(buf);
    EXPECT_TRUE(!r && r.error().is(ErrReset));
    auto more = co_await b->accept_stream();
    EXPECT_FALSE(more);
    EXPECT_TRUE(b->is_closed());
  });
}

}  // namespace
}  // namespace kb::p2p
