// Yamux sessions over an in-memory pipe, where yamux is particular: window growth, the
// inbound caps, protocol violations, go-away, pings and keep-alive, a failed channel. What
// every muxer does alike is in ../stream_conformance_test.cpp.
#include "internal/p2p/yamux/yamux.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "internal/p2p/testing/memory_pipe.hpp"
#include "internal/p2p/testing/stream_data.hpp"
#include "internal/p2p/yamux/flow_control.hpp"
#include "internal/p2p/yamux/yamux_frame.hpp"
#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using yamux::FrameHeader;
using yamux::FrameType;
using yamux::kAck;
using yamux::kFin;
using yamux::kHeaderSize;
using yamux::kRst;
using yamux::kSyn;
using Session = std::shared_ptr<YamuxSession>;
using StreamPtr = std::shared_ptr<MuxedStream>;

using testing::as_bytes;
using testing::pattern;
using testing::read_to_end;

// The far end of a pipe, speaking frames by hand.
struct RawPeer {
  std::shared_ptr<Stream> s;

  Task<Result<void>> send(FrameType t, uint16_t flags, uint32_t id, uint32_t length, BytesView payload = {}) {
    auto h = yamux::encode_header({t, flags, id, length});
    Bytes out(h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    auto r = co_await s->write(out);
    co_return r;
  }

  // The next frame, payload included.
  Task<Result<std::pair<FrameHeader, Bytes>>> next() {
    std::array<uint8_t, kHeaderSize> raw;
    auto got = co_await read_exact(*s, raw);
    if (!got) co_return std::unexpected(got.error());
    auto h = yamux::decode_header(raw);
    if (!h) co_return fail("bad header from the session");
    Bytes payload(h->type == FrameType::Data ? h->length : 0);
    got = co_await read_exact(*s, payload);
    if (!got) co_return std::unexpected(got.error());
    co_return std::pair{*h, std::move(payload)};
  }

  // Reads until a frame of `type` (on `id`, when given) arrives.
  Task<Result<FrameHeader>> until(FrameType type, std::optional<uint32_t> id = std::nullopt) {
    for (;;) {
      auto f = co_await next();
      if (!f) co_return std::unexpected(f.error());
      if (f->first.type == type && (!id || f->first.stream_id == *id)) co_return f->first;
    }
  }
};

// Delays every write by `delay`, so the link has a round-trip time, and records the
// largest window update written.
class SlowLink final : public Stream {
 public:
  SlowLink(std::shared_ptr<Stream> inner, Clock::duration delay) : inner_(std::move(inner)), delay_(delay) {}

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  Task<Result<void>> write(BytesView data) override {
    // The session writes whole frames.
    for (BytesView rest = data; rest.size() >= kHeaderSize;) {
      auto h = yamux::decode_header(rest.first<kHeaderSize>());
      if (!h) break;
      if (h->type == FrameType::WindowUpdate) max_update = std::max(max_update.load(), h->length);
      rest = rest.subspan(std::min(rest.size(), kHeaderSize + (h->type == FrameType::Data ? h->length : 0)));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    co_await t.async_wait(use_tuple);
    auto r = co_await inner_->write(data);
    co_return r;
  }
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  Task<void> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }

  std::atomic<uint32_t> max_update{0};

 private:
  std::shared_ptr<Stream> inner_;
  Clock::duration delay_;
};

// Writes a tag byte, then `data` in writes of `chunk` bytes, then closes.
Task<void> write_in_chunks(Session a, uint8_t tag, Bytes data, size_t chunk) {
  auto s = co_await a->open_stream();
  if (!s) co_return;
  if (!co_await (*s)->write(BytesView(&tag, 1))) co_return;
  for (size_t at = 0; at < data.size(); at += chunk) {
    if (!co_await (*s)->write(BytesView(data).subspan(at, std::min(chunk, data.size() - at)))) co_return;
  }
  co_await (*s)->close();
}

class YamuxSessionTest : public ::testing::Test {
 protected:
  // Closed sessions wind down by themselves: their coroutines end and the pool runs dry.
  ~YamuxSessionTest() override {
    if (!threads_.wind_down(util::testing::kHangGuard)) ADD_FAILURE() << "coroutines still running after the test";
  }

  template <class F>
  void run(F body) {
    util::testing::run_coroutine(io_, std::move(body));
  }

  std::pair<Session, Session> sessions(YamuxConfig ca = {}, YamuxConfig cb = {}) {
    auto [x, y] = memory_pipe(io_.get_executor());
    return {YamuxSession::start(asio::make_strand(io_), x, true, ca),
            YamuxSession::start(asio::make_strand(io_), y, false, cb)};
  }

  // Several streams of `a` write in bulk at once, each from its own strand, so their frames
  // share the session's batches; each arrives at `b` whole and in order, its end after it.
  static constexpr int kBulkStreams = 4;
  static constexpr size_t kBulkBytes = 3 << 20;
  Task<void> bulk_writers_arrive_whole(Session a, Session b) {
    static constexpr size_t kChunk = 300 * 1024;
    for (int i = 0; i < kBulkStreams; ++i) {
      asio::co_spawn(asio::make_strand(io_), write_in_chunks(a, uint8_t(i), pattern(kBulkBytes, i * 977), kChunk),
                     asio::detached);
    }
    std::set<int> seen;
    for (int i = 0; i < kBulkStreams; ++i) {
      auto t = co_await b->accept_stream();
      CO_ASSERT(t);
      auto got = co_await read_to_end(**t);
      CO_ASSERT(got);
      CO_ASSERT(!got->empty());
      const int tag = uint8_t((*got)[0]);
      const Bytes want = pattern(kBulkBytes, tag * 977);
      EXPECT_EQ(got->size(), kBulkBytes + 1);
      EXPECT_TRUE(got->compare(1, std::string::npos, std::string(want.begin(), want.end())) == 0) << "stream " << tag;
      seen.insert(tag);
    }
    EXPECT_EQ(seen.size(), size_t(kBulkStreams));
  }

  // A session (the dialling side, odd ids) facing a hand-driven peer.
  std::pair<Session, RawPeer> raw_session(YamuxConfig cfg = {}) {
    auto [x, y] = memory_pipe(io_.get_executor());
    return {YamuxSession::start(asio::make_strand(io_), x, true, cfg), RawPeer{y}};
  }

  asio::io_context io_;
  util::testing::IoThreads threads_{io_, 4};
};

Task<void> send_all(Session a, const Bytes& chunk, size_t total) {
  auto s = co_await a->open_stream();
  if (!s) co_return;
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    auto w = co_await (*s)->write(chunk);
    if (!w) co_return;
  }
  co_await (*s)->close();
}

TEST_F(YamuxSessionTest, WindowGrowsSoOneStreamFillsASlowLink) {
  static constexpr size_t kTotal = 64 << 20;
  run([&]() -> Task<void> {
    auto [x, y] = memory_pipe(io_.get_executor());
    // The reading side's window updates take 50 ms to leave: a link with a round-trip time.
    auto link = std::make_shared<SlowLink>(y, 50ms);
    auto a = YamuxSession::start(asio::make_strand(io_), x, true);
    auto b = YamuxSession::start(asio::make_strand(io_), link, false);
    Bytes chunk = pattern(1 << 20);
    asio::co_spawn(co_await asio::this_coro::executor, send_all(a, chunk, kTotal), asio::detached);

    auto t = co_await b->accept_stream();
    CO_ASSERT(t);
    Bytes buf(256 * 1024);
    size_t got = 0;
    bool intact = true;
    for (;;) {
      auto n = co_await (*t)->read_some(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(ErrEof)) << n.error().message();
        break;
      }
      for (size_t i = 0; i < *n; ++i) intact &= buf[i] == chunk[(got + i) % chunk.size()];
      got += *n;
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(intact);
    EXPECT_GT(link->max_update.load(), yamux::kInitialWindow);
    EXPECT_LE(link->max_update.load(), YamuxConfig{}.max_stream_window);
  });
}

TEST_F(YamuxSessionTest, BulkWritersOnManyStreamsKeepEachStreamInOrder) {
  run([&]() -> Task<void> {
    auto [a, b] = sessions();
    auto whole = bulk_writers_arrive_whole(a, b);
    co_await std::move(whole);
  });
}

// A channel that seals: each sealed piece goes out as a record with a sequence number,
// so the far end sees whether the records arrive in the order they were sealed. It also
// notes sealing calls that overlap.
class SealingLink final : public Stream, public Sealer {
 public:
  explicit SealingLink(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}

  Result<void> seal(BytesView data, WireBytes& wire) override {
    if (busy_.exchange(true)) overlapped = true;
    const uint32_t head[2] = {next_seq_++, uint32_t(data.size())};
    const auto* h = reinterpret_cast<const uint8_t*>(head);
    wire.insert(wire.end(), h, h + sizeof head);
    wire.insert(wire.end(), data.begin(), data.end());
    sealed_bytes += data.size();
    busy_ = false;
    return {};
  }
  Task<Result<void>> write_sealed(BytesView wire) override { return inner_->write(wire); }
  Sealer* sealer() override { return this; }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  Task<Result<void>> write(BytesView data) override {
    WireBytes wire;
    seal(data, wire);
    auto r = co_await inner_->write(wire);
    co_return r;
  }
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  Task<void> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }

  std::atomic<bool> overlapped{false};
  std::atomic<size_t> sealed_bytes{0};

 private:
  std::shared_ptr<Stream> inner_;
  std::atomic<bool> busy_{false};
  uint32_t next_seq_ = 0;
};

// The far end of a SealingLink: takes the records apart, checking their order.
class UnsealingLink final : public Stream {
 public:
  explicit UnsealingLink(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (at_ == record_.size()) {
      uint32_t head[2];
      auto h = co_await read_exact(*inner_, std::span(reinterpret_cast<uint8_t*>(head), sizeof head));
      if (!h) co_return std::unexpected(h.error());
      if (head[0] != next_seq_++) in_order = false;
      record_.resize(head[1]);
      at_ = 0;
      auto body = co_await read_exact(*inner_, record_);
      if (!body) co_return std::unexpected(body.error());
    }
    const size_t n = std::min(buf.size(), record_.size() - at_);
    std::memcpy(buf.data(), record_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  Task<Result<void>> write(BytesView data) override { return inner_->write(data); }
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  Task<void> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }

  std::atomic<bool> in_order{true};

 private:
  std::shared_ptr<Stream> inner_;
  Bytes record_;
  size_t at_ = 0;
  uint32_t next_seq_ = 0;
};

// Over a channel that seals, bulk writers on several strands seal what they stage on
// their own threads and the writer seals the rest: the pieces go out in the order they
// were sealed, one sealing at a time, and every stream's bytes arrive whole.
TEST_F(YamuxSessionTest, BulkWritersOverASealingChannelSealInWireOrder) {
  run([&]() -> Task<void> {
    auto [x, y] = memory_pipe(io_.get_executor());
    auto sealing = std::make_shared<SealingLink>(x);
    auto unsealing = std::make_shared<UnsealingLink>(y);
    auto a = YamuxSession::start(asio::make_strand(io_), sealing, true);
    auto b = YamuxSession::start(asio::make_strand(io_), unsealing, false);
    auto whole = bulk_writers_arrive_whole(a, b);
    co_await std::move(whole);
    EXPECT_TRUE(unsealing->in_order.load());
    EXPECT_FALSE(sealing->overlapped.load());
    EXPECT_GE(sealing->sealed_bytes.load(), kBulkStreams * kBulkBytes);
  });
}

TEST_F(YamuxSessionTest, InboundStreamsBeyondTheCapAreReset) {
  run([&]() -> Task<void> {
    auto [a, b] = sessions();
    const uint32_t cap = YamuxConfig{}.max_inbound_streams;
    std::vector<StreamPtr> opened, accepted;
    for (uint32_t i = 0; i < cap; ++i) {
      auto s = co_await a->open_stream();
      CO_ASSERT(s);
      opened.push_back(*s);
    }
    for (uint32_t i = 0; i < cap; ++i) {
      auto t = co_await b->accept_stream();
      CO_ASSERT(t);
      accepted.push_back(*t);
    }
    auto extra = co_await a->open_stream();
    CO_ASSERT(extra);
    uint8_t buf[1];
    auto r = co_await (*extra)->read_some(buf);
    EXPECT_TRUE(!r && r.error().is(ErrReset));

    // The streams within the cap are untouched.
    CO_ASSERT_OK(co_await opened.front()->write(as_bytes("x")));
    CO_ASSERT_OK(co_await opened.front()->close_write());
    auto got = co_await read_to_end(*accepted.front());
    EXPECT_EQ(got, "x");
    EXPECT_FALSE(b->is_closed());
  });
}

TEST_F(YamuxSessionTest, PendingInboundStreamsAreBoundedAndAcknowledgedWhenTaken) {
  YamuxConfig cfg;
  cfg.max_pending_accept = 2;
  run([&]() -> Task<void> {
    auto [sess, raw] = raw_session(cfg);
    for (uint32_t id : {2u, 4u, 6u}) CO_ASSERT_OK(co_await raw.send(FrameType::WindowUpdate, kSyn, id, 0));
    auto refused = co_await raw.until(FrameType::WindowUpdate, 6);
    CO_ASSERT(refused);
    EXPECT_TRUE(refused->has(kRst));

    for (uint32_t id : {2u, 4u}) {
      auto t = co_await sess->accept_stream();
      CO_ASSERT(t);
      auto ack = co_await raw.until(FrameType::WindowUpdate, id);
      CO_ASSERT(ack);
      EXPECT_TRUE(ack->has(kAck));
      // The stream works: the peer's data arrives.
      CO_ASSERT_OK(co_await raw.send(FrameType::Data, kFin, id, 2, as_bytes("ok")));
      auto got = co_await read_to_end(**t);
      EXPECT_EQ(got, "ok");
    }
  });
}

Bytes frame_bytes(FrameType t, uint16_t flags, uint32_t id, uint32_t len) {
  auto h = yamux::encode_header({t, flags, id, len});
  return Bytes(h.begin(), h.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(YamuxSessionTest, ProtocolViolationsCloseTheSession) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"bad version", {1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"unknown frame type", {0, 9, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"random bytes", pattern(4096, 77)},
      {"data beyond the window", frame_bytes(FrameType::Data, kSyn, 2, yamux::kInitialWindow + 1)},
      {"stream opened with our parity", frame_bytes(FrameType::WindowUpdate, kSyn, 1, 0)},
      {"stream opened twice",
       join({frame_bytes(FrameType::WindowUpdate, kSyn, 2, 0), frame_bytes(FrameType::WindowUpdate, kSyn, 2, 0)})},
      {"data on stream 0", frame_bytes(FrameType::Data, 0, 0, 0)},
      {"window overflow", join({frame_bytes(FrameType::WindowUpdate, kSyn, 2, 0),
                                frame_bytes(FrameType::WindowUpdate, 0, 2, 0xffffffff)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto [sess, raw] = raw_session();
      CO_ASSERT_OK(co_await raw.s->write(c.wire));
      auto bye = co_await raw.until(FrameType::GoAway);
      CO_ASSERT(bye);
      EXPECT_EQ(bye->length, uint32_t(yamux::GoAwayCode::ProtocolError));
      auto t = co_await sess->accept_stream();
      CO_ASSERT(!t);
      EXPECT_TRUE(t.error().is(ErrProtocol)) << t.error().message();
      EXPECT_TRUE(sess->is_closed());
      // After the go-away the session closes its side of the channel.
      auto rest = co_await raw.next();
      EXPECT_FALSE(rest);
    });
  }
}

TEST_F(YamuxSessionTest, PeerGoAwayStopsNewStreamsOnly) {
  run([&]() -> Task<void> {
    auto [sess, raw] = raw_session();
    auto s = co_await sess->open_stream();
    CO_ASSERT(s);
    auto syn = co_await raw.until(FrameType::WindowUpdate, 1);
    CO_ASSERT(syn);
    EXPECT_TRUE(syn->has(kSyn));
    // The acknowledgement rides on the first data frame.
    CO_ASSERT_OK(co_await raw.send(FrameType::Data, kAck, 1, 5, as_bytes("first")));
    CO_ASSERT_OK(co_await raw.send(FrameType::GoAway, 0, 0, 0));
    CO_ASSERT_OK(co_await raw.send(FrameType::Data, kFin, 1, 5, as_bytes(" last")));
    auto got = co_await read_to_end(**s);
    EXPECT_EQ(got, "first last");

    auto o = co_await sess->open_stream();
    EXPECT_TRUE(!o && o.error().is(ErrGoAway));
    EXPECT_FALSE(sess->is_closed());
    CO_ASSERT_OK(co_await (*s)->write(as_bytes("bye")));
    auto data = co_await raw.until(FrameType::Data, 1);
    EXPECT_TRUE(data);
  });
}

TEST_F(YamuxSessionTest, PingMeasuresTheRoundTrip) {
  run([&]() -> Task<void> {
    auto [a, b] = sessions();
    auto r = co_await a->ping();
    CO_ASSERT(r);
    EXPECT_GT(*r, 0ns);
    EXPECT_TRUE(a->rtt().has_value());
    auto r2 = co_await b->ping();
    EXPECT_TRUE(r2);
  });
}

TEST_F(YamuxSessionTest, UnansweredKeepAliveClosesTheSession) {
  YamuxConfig cfg;
  cfg.keepalive_interval = 10ms;
  cfg.ping_timeout = 50ms;
  run([&]() -> Task<void> {
    auto [sess, raw] = raw_session(cfg);
    auto ping = co_await raw.until(FrameType::Ping);
    CO_ASSERT(ping);
    EXPECT_TRUE(ping->has(kSyn));
    // No answer comes.
    auto t = co_await sess->accept_stream();
    CO_ASSERT(!t);
    EXPECT_TRUE(t.error().is(ErrTimeout)) << t.error().message();
  });
}

TEST_F(YamuxSessionTest, FailedChannelEndsAllStreams) {
  run([&]() -> Task<void> {
    auto [sess, raw] = raw_session();
    auto s = co_await sess->open_stream();
    CO_ASSERT(s);
    auto syn = co_await raw.until(FrameType::WindowUpdate, 1);
    CO_ASSERT(syn);
    raw.s->reset();
    uint8_t buf[1];
    auto r = co_await (*s)->read_some(buf);
    EXPECT_TRUE(!r && r.error().is(ErrReset));
    auto w = co_await (*s)->write(as_bytes("x"));
    EXPECT_TRUE(!w && w.error().is(ErrReset));
    auto t = co_await sess->accept_stream();
    EXPECT_FALSE(t);
    EXPECT_TRUE(sess->is_closed());
  });
}

}  // namespace
}  // namespace kb::p2p
