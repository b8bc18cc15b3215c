#include "internal/p2p/noise/detail/secure_stream.hpp"

#include <future>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "internal/p2p/noise/detail/framing.hpp"
#include "internal/p2p/noise/detail/test_support.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"
#include "internal/p2p/testing/pool_fixture.hpp"

namespace kb::p2p::noise {
namespace {

using testing::spawn;

constexpr size_t kMaxPlaintext = kMaxMessageLen - kTagLen;

using testing::keyed;

Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One SecureStream ("ours") over a memory pipe whose other end the test drives by hand,
// framing and encrypting with the matching ciphers.
struct Link {
  explicit Link(CipherState our_send = keyed(1)) {
    auto [a, b] = memory_pipe(io.get_executor(), 1 << 22);
    peer_raw = b;
    ours = std::make_shared<SecureStream>(a, std::move(our_send), keyed(2));
  }

  // A transport message as the peer would send it.
  Bytes frame(BytesView plaintext) {
    Bytes f(kLengthPrefix + plaintext.size() + kTagLen);
    put_length(f.data(), plaintext.size() + kTagLen);
    EXPECT_TRUE(peer_send.encrypt_with_ad({}, plaintext, std::span(f).subspan(kLengthPrefix)).has_value());
    return f;
  }

  void run() {
    io.run();
    io.restart();
  }

  // Everything ours reads until it fails.
  std::pair<Bytes, Error> read_all(size_t chunk = 4096) {
    Bytes got;
    Error end;
    spawn(io, [&]() -> Task<void> {
      Bytes buf(chunk);
      for (;;) {
        auto n = co_await ours->read_some(buf);
        if (!n) {
          end = n.error();
          co_return;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
    });
    run();
    return {got, end};
  }

  // The peer writes `chunks` one by one, then half-closes.
  void peer_writes(std::vector<Bytes> chunks) {
    spawn(io, [this, chunks = std::move(chunks)]() -> Task<void> {
      for (const auto& c : chunks) EXPECT_TRUE((co_await peer_raw->write(c)).has_value());
      co_await peer_raw->close_write();
    });
  }

  // The messages ours put on the wire until it half-closed, decrypted.
  std::vector<Bytes> peer_reads() {
    std::vector<Bytes> messages;
    spawn(io, [&]() -> Task<void> {
      for (;;) {
        uint8_t prefix[kLengthPrefix];
        if (!co_await read_exact(*peer_raw, prefix)) co_return;
        Bytes m(read_length(prefix));
        EXPECT_TRUE((co_await read_exact(*peer_raw, m)).has_value());
        Bytes plain(m.size());
        auto n = peer_recv.decrypt_with_ad({}, m, plain);
        EXPECT_TRUE(n.has_value());
        plain.resize(n.value_or(0));
        messages.push_back(plain);
      }
    });
    run();
    return messages;
  }

  asio::io_context io;
  std::shared_ptr<Stream> peer_raw;
  std::shared_ptr<SecureStream> ours;
  CipherState peer_send = keyed(2);
  CipherState peer_recv = keyed(1);
};

// A write becomes as few messages as its size allows, none over the limit.
TEST(NoiseSecureStream, WriteSplitsIntoFewestMessages) {
  struct Case {
    size_t size;
    size_t messages;
  };
  const Case cases[] = {
      {1, 1}, {kMaxPlaintext, 1}, {kMaxPlaintext + 1, 2}, {4 * kMaxPlaintext + 1, 5}, {300000, 5},
  };
  uint32_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Link t;
    Bytes data = pattern(c.size, ++seed);
    spawn(t.io, [&]() -> Task<void> {
      EXPECT_TRUE((co_await t.ours->write(data)).has_value());
      co_await t.ours->close_write();
    });
    auto messages = t.peer_reads();
    EXPECT_EQ(messages.size(), c.messages);
    Bytes joined;
    for (const auto& m : messages) {
      EXPECT_LE(m.size() + kTagLen, kMaxMessageLen);
      joined.insert(joined.end(), m.begin(), m.end());
    }
    EXPECT_EQ(joined, data);
  }
}

// However the bytes arrive and however small the reads, the plaintext comes out whole;
// an empty message in between is simply skipped.
TEST(NoiseSecureStream, ReadsAcrossArrivalAndBufferSizes) {
  Bytes a = pattern(1000, 1), b = pattern(70, 2), c = pattern(kMaxPlaintext, 3);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1 << 17}}) {
    SCOPED_TRACE(chunk);
    Link t;
    Bytes fa = t.frame(a), fempty = t.frame({}), fb = t.frame(b), fc = t.frame(c);
    std::vector<Bytes> chunks;
    for (uint8_t byte : fa) chunks.push_back(Bytes{byte});  // one byte at a time
    Bytes both = fempty;
    both.insert(both.end(), fb.begin(), fb.end());
    both.insert(both.end(), fc.begin(), fc.begin() + 10);
    chunks.push_back(both);  // two messages and the start of a third
    chunks.push_back(Bytes(fc.begin() + 10, fc.end()));
    t.peer_writes(chunks);
    auto [got, end] = t.read_all(chunk);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(end.is(ErrEof)) << end.message();
  }
}

// The peer's stream ends: at a message boundary that is a clean end of stream; inside a
// message it is a broken connection, never a clean end.
TEST(NoiseSecureStream, EndOfStream) {
  struct Case {
    const char* name;
    size_t keep;  // bytes of a second message sent before the end
    bool clean;
  };
  const Case cases[] = {
      {"at a boundary", 0, true},
      {"inside the length", 1, false},
      {"after the length", 2, false},
      {"inside the body", 40, false},
      {"one byte short", 2 + 100 + kTagLen - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link t;
    Bytes first = t.frame(pattern(50, 5));
    Bytes second = t.frame(pattern(100, 6));
    second.resize(c.keep);
    t.peer_writes({first, second});
    auto [got, end] = t.read_all();
    EXPECT_EQ(got, pattern(50, 5));
    EXPECT_EQ(end.is(ErrEof), c.clean) << end.message();
    EXPECT_EQ(end.is(ErrReset), !c.clean) << end.message();
  }
}

// Anything that fails authentication ends the channel: the error is a reset, the raw
// stream is reset, and every later read and write fails. Data before the fault still
// arrives.
TEST(NoiseSecureStream, BadMessageIsFatal) {
  struct Case {
    const char* name;
    std::function<Bytes(Link&)> bad;
  };
  const Case cases[] = {
      {"flipped body byte",
       [](auto& t) {
         auto f = t.frame(pattern(30, 7));
         f[5] ^= 0x80;
         return f;
       }},
      {"flipped tag byte",
       [](auto& t) {
         auto f = t.frame(pattern(30, 7));
         f.back() ^= 1;
         return f;
       }},
      {"shorter than a tag", [](auto&) { return Bytes{0x00, 0x05, 1, 2, 3, 4, 5}; }},
      {"empty message",
       [](auto&) {
         return Bytes{0x00, 0x00};
       }},
      {"replayed message",
       [](auto& t) {
         t.peer_send.set_nonce(0);
         return t.frame(pattern(20, 8));
       }},
      {"other key",
       [](auto& t) {
         t.peer_send = keyed(9);
         return t.frame(pattern(20, 8));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link t;
    Bytes good = pattern(20, 8);
    Bytes stream = t.frame(good);
    Bytes bad = c.bad(t);
    stream.insert(stream.end(), bad.begin(), bad.end());
    t.peer_writes({stream});
    auto [got, end] = t.read_all();
    EXPECT_EQ(got, good);
    EXPECT_TRUE(end.is(ErrReset)) << end.message();

    Result<size_t> peer_read = 0;
    Result<void> later_write;
    Result<size_t> later_read = 0;
    spawn(t.io, [&]() -> Task<void> {
      Bytes buf(16), one(1);
      peer_read = co_await t.peer_raw->read_some(buf);
      later_write = co_await t.ours->write(one);
      later_read = co_await t.ours->read_some(buf);
    });
    t.run();
    EXPECT_TRUE(!peer_read && peer_read.error().is(ErrReset));
    EXPECT_FALSE(later_write.has_value());
    EXPECT_TRUE(!later_read && later_read.error().is(ErrReset));
  }
}

// The last nonce is never used: the write that would need it fails and ends the channel.
TEST(NoiseSecureStream, NonceExhaustionEndsTheChannel) {
  CipherState send = keyed(1);
  send.set_nonce(std::numeric_limits<uint64_t>::max() - 2);
  Link t(std::move(send));
  Result<void> first, second, third;
  spawn(t.io, [&]() -> Task<void> {
    Bytes one(1), two_messages(kMaxPlaintext + 1);
    first = co_await t.ours->write(one);
    second = co_await t.ours->write(two_messages);  // needs two nonces, has one
    third = co_await t.ours->write(one);
  });
  t.run();
  EXPECT_TRUE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(ErrReset));
  EXPECT_FALSE(third.has_value());
}

TEST(NoiseSecureStream, ResetReachesThePeer) {
  Link t;
  Result<size_t> peer_read = 0, our_read = 0;
  spawn(t.io, [&]() -> Task<void> {
    Bytes buf(8);
    peer_read = co_await t.peer_raw->read_some(buf);
  });
  spawn(t.io, [&]() -> Task<void> {
    t.ours->reset();
    Bytes buf(8);
    our_read = co_await t.ours->read_some(buf);
  });
  t.run();
  EXPECT_TRUE(!peer_read && peer_read.error().is(ErrReset));
  EXPECT_TRUE(!our_read && our_read.error().is(ErrReset));
}

// Two secured ends move several megabytes each way at once, with mixed write and read
// sizes, and each side's half-close ends the other side's reading.
TEST(NoiseSecureStreamPair, LargeTransferBothWays) {
  asio::io_context io;
  auto [a_raw, b_raw] = memory_pipe(io.get_executor());
  auto a = std::make_shared<SecureStream>(a_raw, keyed(1), keyed(2));
  auto b = std::make_shared<SecureStream>(b_raw, keyed(2), keyed(1));
  const Bytes a_data = pattern(5'000'000, 11), b_data = pattern(6'000'000, 12);
  Bytes a_got, b_got;

  struct Side {
    std::shared_ptr<SecureStream> stream;
    const Bytes* send;
    Bytes* received;
    uint32_t seed;
  };
  for (Side side : {Side{a, &a_data, &a_got, 1}, Side{b, &b_data, &b_got, 2}}) {
    spawn(io, [side]() -> Task<void> {
      std::minstd_rand rng(side.seed);
      const size_t sizes[] = {1, 17, 4096, kMaxPlaintext, kMaxPlaintext + 1, 300'000};
      BytesView rest = *side.send;
      while (!rest.empty()) {
        size_t n = std::min(rest.size(), sizes[rng() % std::size(sizes)]);
        EXPECT_TRUE((co_await side.stream->write(rest.first(n))).has_value());
        rest = rest.subspan(n);
      }
      EXPECT_TRUE((co_await side.stream->close_write()).has_value());
    });
    spawn(io, [side]() -> Task<void> {
      std::minstd_rand rng(side.seed + 10);
      Bytes buf(200'000);
      for (;;) {
        size_t n = 1 + rng() % buf.size();
        auto r = co_await side.stream->read_some(std::span(buf).first(n));
        if (!r) {
          EXPECT_TRUE(r.error().is(ErrEof)) << r.error().message();
          co_return;
        }
        side.received->insert(side.received->end(), buf.begin(), buf.begin() + *r);
      }
    });
  }
  io.run();
  EXPECT_TRUE(a_got == b_data);
  EXPECT_TRUE(b_got == a_data);
}

// Both ends on strands of a thread pool: large reads share their messages with helpers,
// and everything still arrives in order; a bad message in the middle of a shared batch
// lets what came before it through and then ends the channel.
class NoiseSecureStreamOnPool : public p2p::testing::PoolFixture {};

TEST_F(NoiseSecureStreamOnPool, LargeTransferInOrder) {
  Executor sa = strand(), sb = strand();
  auto [a_raw, b_raw] = memory_pipe(sa, 1 << 22);
  auto a = std::make_shared<SecureStream>(a_raw, keyed(1), keyed(2));
  auto b = std::make_shared<SecureStream>(b_raw, keyed(2), keyed(1));
  const Bytes data = pattern(8'000'000, 21);
  auto sending = asio::co_spawn(
      sa,
      [&]() -> Task<void> {
        std::minstd_rand rng(3);
        const size_t sizes[] = {10, 4096, 3 * kMaxPlaintext + 5, 300'000, 1'000'000};
        BytesView rest = data;
        while (!rest.empty()) {
          size_t n = std::min(rest.size(), sizes[rng() % std::size(sizes)]);
          EXPECT_TRUE((co_await a->write(rest.first(n))).has_value());
          rest = rest.subspan(n);
        }
        EXPECT_TRUE((co_await a->close_write()).has_value());
      },
      asio::use_future);
  Bytes got;
  run_on(sb, [&]() -> Task<void> {
    std::minstd_rand rng(4);
    Bytes buf(400'000);
    for (;;) {
      size_t n = 1 + rng() % buf.size();
      auto r = co_await b->read_some(std::span(buf).first(n));
      if (!r) {
        EXPECT_TRUE(r.error().is(ErrEof)) << r.error().message();
        co_return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *r);
    }
  });
  sending.get();
  EXPECT_TRUE(got == data);
}

TEST_F(NoiseSecureStreamOnPool, BadMessageInsideASharedBatch) {
  Executor s = strand();
  auto [ours_raw, peer_raw] = memory_pipe(s, 1 << 22);
  auto ours = std::make_shared<SecureStream>(ours_raw, keyed(1), keyed(2));
  CipherState peer_send = keyed(2);
  int seed = 30;
  // Whole messages, the one at `bad` (if any) damaged; `want` takes the plaintext of
  // those before it.
  auto messages = [&](int count, int bad, Bytes& want) {
    Bytes wire;
    for (int i = 0; i < count; ++i) {
      Bytes plain = pattern(kMaxPlaintext, seed++);
      Bytes f(kLengthPrefix + kMaxMessageLen);
      put_length(f.data(), kMaxMessageLen);
      EXPECT_TRUE(peer_send.encrypt_with_ad({}, plain, std::span(f).subspan(kLengthPrefix)).has_value());
      if (i == bad) f[100] ^= 1;
      if (bad < 0 || i < bad) want.insert(want.end(), plain.begin(), plain.end());
      wire.insert(wire.end(), f.begin(), f.end());
    }
    return wire;
  };
  Bytes want, got;
  Error end;
  Bytes buf(8 * kMaxPlaintext);
  auto read_until = [&](size_t total) -> Task<void> {
    while (got.size() < total) {
      auto r = co_await ours->read_some(buf);
      if (!r) {
        end = r.error();
        co_return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *r);
    }
  };
  // Bulk first, until the channel reads in its largest blocks; then six messages that
  // arrive together, the fifth damaged, which one read takes and shares out.
  for (int round = 0; round < 8 && ours->buffer_capacity() < (1u << 20); ++round) {
    Bytes wire = messages(16, -1, want);
    run_on(s, [&]() -> Task<void> { EXPECT_TRUE((co_await peer_raw->write(wire)).has_value()); });
    run_on(s, [&]() -> Task<void> { co_await read_until(want.size()); });
  }
  ASSERT_GE(ours->buffer_capacity(), 1u << 20);
  Bytes batch = messages(6, 4, want);
  run_on(s, [&]() -> Task<void> {
    EXPECT_TRUE((co_await peer_raw->write(batch)).has_value());
    EXPECT_TRUE((co_await peer_raw->close_write()).has_value());
  });
  run_on(s, [&]() -> Task<void> { co_await read_until(SIZE_MAX); });
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
  EXPECT_TRUE(end.is(ErrReset)) << end.message();
}

// After a bulk transfer a little traffic brings the buffers back to a few KiB: an idle
// channel keeps no large blocks.
TEST(NoiseSecureStream, BuffersShrinkAfterBulk) {
  asio::io_context io;
  auto [a_raw, b_raw] = memory_pipe(io.get_executor(), 1 << 22);
  auto a = std::make_shared<SecureStream>(a_raw, keyed(1), keyed(2));
  auto b = std::make_shared<SecureStream>(b_raw, keyed(2), keyed(1));
  const Bytes bulk = pattern(3'000'000, 5), small = pattern(40, 6);
  size_t a_busy = 0, b_busy = 0;
  spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE((co_await a->write(bulk)).has_value());
    a_busy = a->buffer_capacity();
    EXPECT_TRUE((co_await a->write(small)).has_value());
  });
  spawn(io, [&]() -> Task<void> {
    Bytes buf(1 << 18);
    size_t total = 0;
    while (total < bulk.size() + small.size()) {
      auto r = co_await b->read_some(buf);
      if (!r) co_return;
      total += *r;
      if (total <= bulk.size()) b_busy = std::max(b_busy, b->buffer_capacity());
    }
  });
  io.run();
  EXPECT_GE(a_busy, 256u * 1024);
  EXPECT_GE(b_busy, 64u * 1024);
  // A quiet read after the bulk starts small again.
  io.restart();
  spawn(io, [&]() -> Task<void> { EXPECT_TRUE((co_await a->write(small)).has_value()); });
  spawn(io, [&]() -> Task<void> {
    Bytes buf(1 << 18);
    auto r = co_await b->read_some(buf);
    EXPECT_TRUE(r.has_value());
  });
  io.run();
  EXPECT_LE(a->buffer_capacity(), 8u * 1024);
  EXPECT_LE(b->buffer_capacity(), 8u * 1024);
}

}  // namespace
}  // namespace kb::p2p::noise
