#include "internal/p2p/yamux/yamux_connection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kb::p2p::yamux {
namespace {

using namespace std::chrono_literals;
using Status = Connection::Status;

const Clock::time_point t0 = Clock::time_point() + 1h;

Bytes frame(FrameType type, uint16_t flags, uint32_t id, uint32_t length, BytesView payload = {}) {
  auto h = encode_header({type, flags, id, length});
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<FrameHeader> headers_of(BytesView wire) {
  std::vector<FrameHeader> out;
  while (wire.size() >= kHeaderSize) {
    auto h = decode_header(wire.first<kHeaderSize>());
    EXPECT_TRUE(h.has_value());
    if (!h) break;
    out.push_back(*h);
    size_t skip = kHeaderSize + (h->type == FrameType::Data ? h->length : 0);
    wire = wire.subspan(std::min(skip, wire.size()));
  }
  return out;
}

// Two protocol states wired back to back, without any I/O.
struct Pair {
  Connection client{true, YamuxConfig{}};
  Connection server{false, YamuxConfig{}};
  Events ev;

  Bytes drain(Connection& c) {
    Bytes out;
    c.drain(out, 1 << 20, ev);
    return out;
  }
  // Moves frames both ways until neither side has anything to send.
  void pump() {
    for (int i = 0; i < 100; ++i) {
      Bytes a = drain(client), b = drain(server);
      if (a.empty() && b.empty()) return;
      // A side that ended takes nothing more.
      EXPECT_EQ(server.feed(a, t0, ev), server.closed() ? 0 : a.size());
      EXPECT_EQ(client.feed(b, t0, ev), client.closed() ? 0 : b.size());
    }
    ADD_FAILURE() << "frames kept flowing";
  }
  std::string read_all(Connection& c, StreamCore& s) {
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      auto r = c.read(s, buf, t0, ev);
      if (r.status != Status::Ok) return got;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
  }
};

TEST(YamuxConnection, OpenAcceptAndHalfClose) {
  Pair p;
  auto s = p.client.open(t0, p.ev);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->id, 1u);
  Bytes msg = text("hello");
  ASSERT_EQ(p.client.write(**s, msg, p.ev).n, 5u);
  EXPECT_EQ(p.client.write(**s, {}, p.ev).status, Status::WouldBlock);
  p.pump();
  // The bytes were framed: the write is done.
  EXPECT_EQ(p.client.write(**s, {}, p.ev).status, Status::Ok);
  ASSERT_EQ(p.client.close_write(**s, p.ev), Status::Ok);
  EXPECT_EQ(p.client.write(**s, msg, p.ev).status, Status::Closed);
  p.pump();

  auto in = p.server.accept(p.ev);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->id, 1u);
  EXPECT_EQ(p.read_all(p.server, *in), "hello");
  uint8_t b[1];
  EXPECT_EQ(p.server.read(*in, b, t0, p.ev).status, Status::Eof);

  // The other direction is still open.
  Bytes reply = text("back");
  ASSERT_EQ(p.server.write(*in, reply, p.ev).n, 4u);
  p.server.close_write(*in, p.ev);
  p.pump();
  EXPECT_TRUE((*s)->acked);
  EXPECT_EQ(p.read_all(p.client, **s), "back");
  EXPECT_EQ(p.client.read(**s, b, t0, p.ev).status, Status::Eof);
  // Both sides closed and read out: the streams leave their tables.
  EXPECT_EQ(p.client.stream_count(), 0u);
  EXPECT_EQ(p.server.stream_count(), 0u);
}

TEST(YamuxConnection, FinFollowsTheDataQueuedBeforeIt) {
  Connection c(true, YamuxConfig{});
  Events ev;
  auto s = *c.open(t0, ev);
  Bytes msg(3 * kMaxDataFrame, 5);
  // The peer grants room for all of it.
  c.feed(frame(FrameType::WindowUpdate, kAck, s->id, uint32_t(msg.size() - kInitialWindow)), t0, ev);
  ASSERT_EQ(c.write(*s, msg, ev).n, msg.size());
  ASSERT_EQ(c.close_write(*s, ev), Status::Ok);
  std::vector<FrameHeader> sent;
  for (int i = 0; i < 4; ++i) {
    Bytes out;
    c.drain(out, kMaxDataFrame, ev);  // a small cap: the data takes several rounds
    for (auto& h : headers_of(out)) sent.push_back(h);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.front().has(kSyn));
  size_t data_seen = 0;
  for (auto& h : sent) {
    if (h.type == FrameType::Data) data_seen += h.length;
    if (h.has(kFin)) {
      EXPECT_EQ(data_seen, msg.size()) << "FIN overtook data";
    }
  }
  EXPECT_TRUE(sent.back().has(kFin));
}

TEST(YamuxConnection, FramesSplitAtEveryByteGiveTheSameResult) {
  Bytes payload = text("split me anywhere");
  Bytes wire = frame(FrameType::Data, kSyn, 2, uint32_t(payload.size()), payload);
  Bytes fin = frame(FrameType::WindowUpdate, kFin, 2, 0);
  wire.insert(wire.end(), fin.begin(), fin.end());

  Connection c(true, YamuxConfig{});
  Events ev;
  for (uint8_t byte : wire) ASSERT_EQ(c.feed(BytesView(&byte, 1), t0, ev), 1u);
  auto s = c.accept(ev);
  ASSERT_NE(s, nullptr);
  uint8_t buf[64];
  auto r = c.read(*s, buf, t0, ev);
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "split me anywhere");
  EXPECT_EQ(c.read(*s, buf, t0, ev).status, Status::Eof);
}

// A reset reaches both ends at once. The bytes the peer sent before it are still read
// first; this side's own reset drops what it has not read.
TEST(YamuxConnection, ResetReachesBothEndsAfterTheBytesBeforeIt) {
  Pair p;
  auto s = *p.client.open(t0, p.ev);
  Bytes msg = text("sent");
  p.client.write(*s, msg, p.ev);
  p.pump();
  auto in = p.server.accept(p.ev);
  p.client.reset(*s, p.ev);
  p.pump();
  uint8_t b[8];
  auto r = p.server.read(*in, b, t0, p.ev);
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_EQ(std::string(b, b + r.n), "sent");
  EXPECT_EQ(p.server.read(*in, b, t0, p.ev).status, Status::Reset);
  EXPECT_EQ(p.server.write(*in, msg, p.ev).status, Status::Reset);
  EXPECT_EQ(p.client.read(*s, b, t0, p.ev).status, Status::Reset);
  EXPECT_EQ(p.server.stream_count(), 0u);

  auto s2 = *p.client.open(t0, p.ev);
  p.client.write(*s2, msg, p.ev);
  p.pump();
  auto in2 = p.server.accept(p.ev);
  p.server.reset(*in2, p.ev);
  EXPECT_EQ(p.server.read(*in2, b, t0, p.ev).status, Status::Reset);

  // Bytes that went straight into a waiting reader's buffer are not lost to a reset either.
  auto s3 = *p.client.open(t0, p.ev);
  p.pump();
  auto in3 = p.server.accept(p.ev);
  ASSERT_EQ(p.server.read(*in3, b, t0, p.ev).status, Status::WouldBlock);
  p.server.park_read(*in3, b);
  p.client.write(*s3, msg, p.ev);
  p.pump();
  p.client.reset(*s3, p.ev);
  p.pump();
  r = p.server.read(*in3, b, t0, p.ev);
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_EQ(std::string(b, b + r.n), "sent");
  EXPECT_EQ(p.server.read(*in3, b, t0, p.ev).status, Status::Reset);
}

// A peer's reset drops what a write handed over and the writer has not framed yet; bytes
// framed before it are not counted as dropped, so that write has done its work.
TEST(YamuxConnection, PeersResetTellsWhetherItDroppedAWritesBytes) {
  struct Case {
    const char* name;
    bool framed_first;
    bool dropped;
  };
  for (const Case& c : {Case{"framed before the reset", true, false}, Case{"not framed yet", false, true}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto s = *p.client.open(t0, p.ev);
    p.pump();
    auto in = p.server.accept(p.ev);
    Bytes msg = text("hi");
    ASSERT_EQ(p.client.write(*s, msg, p.ev).n, 2u);
    if (c.framed_first) p.pump();
    p.server.reset(*in, p.ev);
    p.client.feed(p.drain(p.server), t0, p.ev);
    EXPECT_EQ(p.client.write(*s, {}, p.ev).status, Status::Reset);
    EXPECT_EQ(s->data_out_dropped, c.dropped);
  }
}

TEST(YamuxConnection, DroppedHandleResetsOnlyAnOpenWriteSide) {
  struct Case {
    const char* name;
    bool close_write_first;
    bool want_rst;
  };
  for (const Case& c : {Case{"still writable", false, true}, Case{"after close_write", true, false}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto s = *p.client.open(t0, p.ev);
    p.pump();
    if (c.close_write_first) p.client.close_write(*s, p.ev);
    p.drain(p.client);
    p.client.release(*s, p.ev);
    bool rst = false;
    for (auto& h : headers_of(p.drain(p.client))) rst |= h.has(kRst);
    EXPECT_EQ(rst, c.want_rst);
  }
}

TEST(YamuxConnection, WindowLimitsTheWriterUntilTheReaderReads) {
  Pair p;
  auto s = *p.client.open(t0, p.ev);
  Bytes big(kInitialWindow + 100, 7);
  auto r = p.client.write(*s, big, p.ev);
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_EQ(r.n, kInitialWindow);
  p.pump();
  EXPECT_EQ(p.client.write(*s, BytesView(big).subspan(r.n), p.ev).status, Status::WouldBlock);

  auto in = p.server.accept(p.ev);
  std::vector<uint8_t> buf(kInitialWindow / 2);
  ASSERT_EQ(p.server.read(*in, buf, t0, p.ev).n, buf.size());
  p.pump();
  EXPECT_EQ(p.client.write(*s, BytesView(big).subspan(r.n), p.ev).n, 100u);
}

// A reader that waits parked gets payload copied straight into its buffer, once; what
// does not fit waits in the stream's buffer, in order, and parked bytes count as read.
TEST(YamuxConnection, ParkedReaderGetsPayloadStraight) {
  Pair p;
  auto s = *p.client.open(t0, p.ev);
  p.pump();
  auto in = p.server.accept(p.ev);
  uint8_t parked[8];
  ASSERT_EQ(p.server.read(*in, parked, t0, p.ev).status, Status::WouldBlock);
  p.server.park_read(*in, parked);
  Bytes msg = text("abcdefghijkl");
  p.client.write(*s, msg, p.ev);
  p.pump();
  EXPECT_EQ(std::string(parked, parked + 8), "abcdefgh");
  auto r = p.server.read(*in, parked, t0, p.ev);
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_EQ(r.n, 8u);
  EXPECT_EQ(p.read_all(p.server, *in), "ijkl");

  // Given up: what arrived so far is the reader's; later bytes wait in the buffer.
  p.server.park_read(*in, parked);
  Bytes more = text("xy");
  p.client.write(*s, more, p.ev);
  p.pump();
  EXPECT_EQ(p.server.unpark_read(*in), 2u);
  EXPECT_EQ(std::string(parked, parked + 2), "xy");
  Bytes late = text("zz");
  p.client.write(*s, late, p.ev);
  p.pump();
  EXPECT_EQ(std::string(parked, parked + 2), "xy");
  EXPECT_EQ(p.read_all(p.server, *in), "zz");

  // Parked bytes are granted again like read ones: the writer gets its window back.
  std::vector<uint8_t> half(kInitialWindow / 2);
  p.server.park_read(*in, half);
  Bytes big(kInitialWindow + 100, 7);
  uint32_t credit = s->send.credit();
  auto w = p.client.write(*s, big, p.ev);
  EXPECT_EQ(w.n, credit);
  p.pump();
  BytesView rest = BytesView(big).subspan(w.n);
  EXPECT_EQ(p.client.write(*s, rest, p.ev).n, rest.size());
  EXPECT_EQ(p.server.read(*in, half, t0, p.ev).n, half.size());
}

TEST(YamuxConnection, ResetOrCloseEndsTheParking) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close_read");
    Pair p;
    auto s = *p.client.open(t0, p.ev);
    p.pump();
    auto in = p.server.accept(p.ev);
    uint8_t parked[8] = {};
    p.server.park_read(*in, parked);
    if (reset) {
      p.server.reset(*in, p.ev);
    } else {
      p.server.close_read(*in, p.ev);
    }
    Bytes msg = text("late");
    p.client.write(*s, msg, p.ev);
    p.pump();
    EXPECT_EQ(parked[0], 0) << "nothing may be written into a buffer given up";
    EXPECT_EQ(p.server.read(*in, parked, t0, p.ev).status, reset ? Status::Reset : Status::Closed);
  }
}

// A stream's buffer lets a large block go once it is read out.
TEST(YamuxConnection, RecvBufferLetsLargeBlocksGo) {
  RecvBuffer b;
  Bytes chunk(100'000, 3), out(60'000);
  b.append(chunk);
  EXPECT_GE(b.capacity(), chunk.size());
  EXPECT_EQ(b.read(out), out.size());
  EXPECT_EQ(b.read(out), chunk.size() - out.size());
  EXPECT_TRUE(b.empty());
  EXPECT_LE(b.capacity(), 16u * 1024);
  Bytes small(10, 1);
  b.append(small);
  EXPECT_EQ(b.read(out), small.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), small);
}

// A reader that lags steadily behind the writer keeps the bytes it has not taken and at
// most one block more, and gets every byte back in order, whatever the sizes of the
// appends and reads against the block size.
TEST(YamuxConnection, RecvBufferLaggingReaderHoldsBytesPlusOneBlock) {
  constexpr size_t kB = RecvBuffer::kBlock;
  struct Case {
    size_t append, read, lag;
  };
  const Case cases[] = {{kB, kB, 4 * kB},
                        {1000, 1000, 3 * kB + 7},
                        {kB + 1, kB - 1, 2 * kB},
                        {65'535, 65'535, 100'000},
                        {7, 3 * kB, 5 * kB + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "append " << c.append << " read " << c.read << " lag " << c.lag);
    RecvBuffer b;
    uint8_t next_in = 0, next_out = 0;
    Bytes in(c.append), out(c.read);
    for (int step = 0; step < 400; ++step) {
      for (auto& x : in) x = next_in++;
      b.append(in);
      while (b.size() > c.lag) {
        const size_t n = b.read(std::span(out).first(std::min(out.size(), b.size() - c.lag)));
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_out++);
      }
      const size_t blocks = (b.size() + kB - 1) / kB;
      ASSERT_LE(b.capacity(), (blocks + 1) * kB) << "step " << step << " size " << b.size();
    }
    while (!b.empty()) {
      const size_t n = b.read(out);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_out++);
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(b.capacity(), kB) << "the last block stays for the next bytes";
  }
}

TEST(YamuxConnection, DataBeyondTheWindowEndsTheSession) {
  Connection c(true, YamuxConfig{});
  Events ev;
  Bytes first(kInitialWindow, 1);
  Bytes wire = frame(FrameType::Data, kSyn, 2, kInitialWindow, first);
  Bytes more = frame(FrameType::Data, 0, 2, 1, text("x"));
  wire.insert(wire.end(), more.begin(), more.end());
  c.feed(wire, t0, ev);
  ASSERT_TRUE(ev.closed.has_value());
  EXPECT_TRUE(ev.closed->is(ErrProtocol));
  EXPECT_TRUE(c.closed());
  Bytes out;
  c.drain(out, 1 << 20, ev);
  auto hs = headers_of(out);
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs.front(), (FrameHeader{FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::ProtocolError)}));
  EXPECT_TRUE(c.done_writing());
}

TEST(YamuxConnection, DataAfterTheFinResetsOnlyThatStream) {
  Connection c(true, YamuxConfig{});
  Events ev;
  Bytes wire = frame(FrameType::WindowUpdate, kSyn | kFin, 2, 0);
  Bytes late = frame(FrameType::Data, 0, 2, 3, text("abc"));
  wire.insert(wire.end(), late.begin(), late.end());
  EXPECT_EQ(c.feed(wire, t0, ev), wire.size());
  EXPECT_FALSE(c.closed());
  Bytes out;
  c.drain(out, 1 << 20, ev);
  auto hs = headers_of(out);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].stream_id, 2u);
  EXPECT_TRUE(hs[0].has(kRst));
}

TEST(YamuxConnection, FramesForGoneStreamsAreSkipped) {
  Connection c(true, YamuxConfig{});
  Events ev;
  Bytes payload(1000, 9);
  Bytes wire = frame(FrameType::Data, 0, 8, 1000, payload);
  Bytes wu = frame(FrameType::WindowUpdate, 0, 8, 5000);
  Bytes ping = frame(FrameType::Ping, kSyn, 0, 42);
  for (auto* b : {&wu, &ping}) wire.insert(wire.end(), b->begin(), b->end());
  EXPECT_EQ(c.feed(wire, t0, ev), wire.size());
  EXPECT_FALSE(c.closed());
  Bytes out;
  c.drain(out, 1 << 20, ev);
  // The ping after the skipped payload was still understood.
  EXPECT_EQ(headers_of(out), (std::vector<FrameHeader>{{FrameType::Ping, kAck, 0, 42}}));
}

TEST(YamuxConnection, PingAnswerGivesTheRoundTripTime) {
  Pair p;
  uint32_t id = p.client.ping(t0, p.ev);
  Bytes out = p.drain(p.client);
  p.server.feed(out, t0, p.ev);
  Bytes pong = p.drain(p.server);
  p.ev.clear();
  p.client.feed(pong, t0 + 3ms, p.ev);
  ASSERT_EQ(p.ev.pongs.size(), 1u);
  EXPECT_EQ(p.ev.pongs[0].first, id);
  EXPECT_EQ(p.ev.pongs[0].second, 3ms);
  EXPECT_EQ(p.client.rtt(), 3ms);
  // A pong nobody asked for changes nothing.
  p.ev.clear();
  p.client.feed(frame(FrameType::Ping, kAck, 0, 999), t0 + 1s, p.ev);
  EXPECT_TRUE(p.ev.pongs.empty());
  EXPECT_EQ(p.client.rtt(), 3ms);
}

TEST(YamuxConnection, ManyPingsStopTheInputUntilTheAnswersAreWritten) {
  Connection c(true, YamuxConfig{});
  Events ev;
  Bytes wire;
  for (uint32_t i = 0; i < kMaxControlBacklog + 10; ++i) {
    Bytes f = frame(FrameType::Ping, kSyn, 0, i);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  size_t used = c.feed(wire, t0, ev);
  EXPECT_TRUE(ev.blocked);
  EXPECT_EQ(used, kMaxControlBacklog * kHeaderSize);
  ev.clear();
  Bytes out;
  c.drain(out, 1 << 20, ev);
  EXPECT_TRUE(ev.reader);
  EXPECT_EQ(headers_of(out).size(), kMaxControlBacklog);
  EXPECT_EQ(c.feed(BytesView(wire).subspan(used), t0, ev), wire.size() - used);
}

TEST(YamuxConnection, OpeningWaitsForAcknowledgements) {
  Pair p;
  std::vector<std::shared_ptr<StreamCore>> streams;
  for (uint32_t i = 0; i < kMaxAckBacklog; ++i) streams.push_back(*p.client.open(t0, p.ev));
  auto busy = p.client.open(t0, p.ev);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), Connection::OpenError::Busy);
  p.pump();
  ASSERT_NE(p.server.accept(p.ev), nullptr);
  p.ev.clear();
  p.pump();
  EXPECT_TRUE(p.ev.open_slot);
  EXPECT_TRUE(p.client.open(t0, p.ev).has_value());
}

TEST(YamuxConnection, ClosedSessionResetsEveryStream) {
  Pair p;
  auto s = *p.client.open(t0, p.ev);
  p.pump();
  auto in = p.server.accept(p.ev);
  p.ev.clear();
  p.client.go_away(GoAwayCode::Normal, ErrClosed, p.ev);
  EXPECT_TRUE(p.ev.closed.has_value());
  uint8_t b[1];
  EXPECT_EQ(p.client.read(*s, b, t0, p.ev).status, Status::Reset);
  EXPECT_EQ(p.client.open(t0, p.ev).error(), Connection::OpenError::Closed);
  p.pump();
  // The peer learns it may open no more, but its streams live on until the transport ends.
  EXPECT_TRUE(p.server.remote_go_away());
  EXPECT_EQ(p.server.open(t0, p.ev).error(), Connection::OpenError::GoAway);
  EXPECT_EQ(p.server.read(*in, b, t0, p.ev).status, Status::WouldBlock);
}

}  // namespace
}  // namespace kb::p2p::yamux
