// Bulk reads whose records a helper opens beside GnuTLS: the bytes, their order, key
// updates and damaged records come out as GnuTLS alone gives them.
#include <gtest/gtest.h>

#include <random>

#include "internal/p2p/testing/memory_pipe.hpp"
#include "internal/p2p/testing/pool_fixture.hpp"
#include "internal/p2p/tls/detail/channel.hpp"
#include "internal/p2p/tls/tls.hpp"

namespace kb::p2p::tls {

struct ChannelTestAccess {
  // Queues a key update of our sending keys, asking the peer for one of its own; the
  // next write sends it first.
  static bool update_keys(Channel& c) {
    std::lock_guard lk(c.mu_);
    return gnutls_session_key_update(c.session_, GNUTLS_KU_PEER) == 0;
  }
};

namespace {

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 11));
  return out;
}

PrivateKey identity(uint8_t seed) { return PrivateKey::from_seed(Bytes(32, seed)).value(); }

ChannelConfig config(Role role, uint8_t seed) {
  return {role, make_certificate(identity(seed)).value(), {std::string(kTlsAlpn)}, {}};
}

class TlsChannelOnPool : public p2p::testing::PoolFixture {
 protected:
  // Both ends over `a` and `b`, the client's on strand `sa`, the server's on `sb`.
  void connect(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b) {
    auto c = asio::co_spawn(sa, secure_channel(a, config(Role::Client, 1)), asio::use_future);
    auto s = asio::co_spawn(sb, secure_channel(b, config(Role::Server, 2)), asio::use_future);
    auto cr = c.get();
    auto sr = s.get();
    ASSERT_TRUE(cr && sr);
    client = std::dynamic_pointer_cast<Channel>(cr->stream);
    server = std::dynamic_pointer_cast<Channel>(sr->stream);
    ASSERT_TRUE(client && server);
  }
  // Reads on sb until the end or a failure, in reads of random sizes up to 2 MiB.
  Error read_all(Bytes& got) {
    return run_on(sb, [&]() -> Task<Error> {
      std::minstd_rand rng(4);
      Bytes buf(2 << 20);
      for (;;) {
        size_t n = 1 + rng() % buf.size();
        auto r = co_await server->read_some(std::span(buf).first(n));
        if (!r) co_return r.error();
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
    });
  }

  Executor sa = strand(), sb = strand();
  std::shared_ptr<Channel> client, server;
};

// Writes of mixed sizes with key updates among them: every byte arrives in order, and the
// bulk was shared out.
TEST_F(TlsChannelOnPool, LargeTransferWithKeyUpdatesInOrder) {
  auto [a, b] = memory_pipe(sa, 4 << 20);
  connect(a, b);
  const Bytes data = pattern(24'000'000, 7);
  auto sending = asio::co_spawn(
      sa,
      [&]() -> Task<void> {
        std::minstd_rand rng(3);
        const size_t sizes[] = {10, 4096, 3 * 16384 + 5, 300'000, 1'000'000, 3'000'000};
        BytesView rest = data;
        for (int i = 0; !rest.empty(); ++i) {
          if (i % 7 == 6) EXPECT_TRUE(ChannelTestAccess::update_keys(*client));
          size_t n = std::min(rest.size(), sizes[rng() % std::size(sizes)]);
          EXPECT_TRUE((co_await client->write(rest.first(n))).has_value());
          rest = rest.subspan(n);
        }
        EXPECT_TRUE((co_await client->close_write()).has_value());
      },
      asio::use_future);
  Bytes got;
  const Error end = read_all(got);
  sending.get();
  EXPECT_TRUE(end.is(ErrEof)) << end.message();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
  EXPECT_GT(server->shared_records(), 0u);
}

// A record damaged inside the bulk: what came before it arrives, nothing of it or after
// it, and the read fails.
TEST_F(TlsChannelOnPool, DamagedRecordInsideASharedBatch) {
  auto [client_end, relay_a] = memory_pipe(sa, 4 << 20);
  auto [relay_b, server_end] = memory_pipe(sb, 4 << 20);
  // Client to server in whole records: small ones (the handshake's, the close) go on at
  // once, full ones (the bulk) in blocks of 64, about 1 MiB, with a byte in the middle of
  // one full record of the seventh block flipped. The server's answers go back as they come.
  constexpr size_t kHeader = 5, kFullRecord = 16384, kBlock = 64, kDamaged = 6 * kBlock + kBlock / 2;
  Executor sr = strand();
  auto pass = [](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) -> Task<void> {
    Bytes buf(64 << 10);
    for (;;) {
      auto n = co_await from->read_some(buf);
      if (!n || !co_await to->write(BytesView(buf.data(), *n))) break;
    }
    (void)co_await to->close_write();
  };
  auto damage = [](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) -> Task<void> {
    Bytes buf(1 << 20), in, block;
    size_t full = 0;  // full records seen
    for (bool open = true; open;) {
      auto n = co_await from->read_some(buf);
      if (!n) break;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      size_t at = 0;
      while (open && in.size() - at >= kHeader) {
        const size_t size = kHeader + (size_t{in[at + 3]} << 8 | in[at + 4]);
        if (in.size() - at < size) break;
        const bool bulk = size > kHeader + kFullRecord;
        if (bulk && full++ == kDamaged) in[at + size / 2] ^= 0x40;
        const auto record = in.begin() + static_cast<ptrdiff_t>(at);
        block.insert(block.end(), record, record + static_cast<ptrdiff_t>(size));
        at += size;
        if (!bulk || full % kBlock == 0) {
          open = (co_await to->write(block)).has_value();
          block.clear();
        }
      }
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    }
    (void)co_await to->close_write();
  };
  asio::co_spawn(sr, damage(relay_a, relay_b), asio::detached);
  asio::co_spawn(sr, pass(relay_b, relay_a), asio::detached);
  connect(client_end, server_end);
  const Bytes data = pattern(16 << 20, 9);
  asio::co_spawn(
      sa,
      [&, c = client]() -> Task<void> {
        if (co_await c->write(data)) (void)co_await c->close_write();
      },
      asio::detached);
  Bytes got;
  const Error end = read_all(got);
  EXPECT_TRUE(end.is(ErrReset)) << end.message();
  ASSERT_EQ(got.size(), kDamaged * kFullRecord);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_GT(server->shared_records(), 0u);
  client->reset();
  relay_a->reset();
  relay_b->reset();
}

}  // namespace
}  // namespace kb::p2p::tls
