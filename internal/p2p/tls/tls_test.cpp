#include "internal/p2p/tls/tls.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/p2p/testing/memory_pipe.hpp"
#include "internal/p2p/tls/detail/channel.hpp"
#include "internal/p2p/tls/detail/test_support.hpp"

namespace kb::p2p {
namespace {

using tls::ChannelConfig;
using tls::Role;
using tls::testing::identity;
using tls::testing::spawn;

const std::string kYamuxProtocol = "/yamux/1.0.0";

Bytes tls_pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 12));
  return out;
}

bool contains(const Error& e, std::string_view part) { return e.message().find(part) != std::string::npos; }

// Reads to the peer's half-close.
Task<Result<Bytes>> read_all(Stream& s) {
  Bytes out;
  Bytes buf(16 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (n.error().is(ErrEof)) co_return out;
      co_return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

ChannelConfig config(Role role, const PrivateKey& key, PeerId expected = {}) {
  return {role, make_certificate(key).value(), {kYamuxProtocol, std::string(kTlsAlpn)}, std::move(expected)};
}

class TlsChannel : public ::testing::Test {
 protected:
  PeerId id(const PrivateKey& k) { return PeerId::from_public_key(k.public_key()); }

  // Both ends of a handshake over one pipe, through the public entry points.
  void handshake(PeerId expected, const TlsOptions& client_opts = {{kYamuxProtocol}},
                 const TlsOptions& server_opts = {{kYamuxProtocol}}) {
    auto [a, b] = memory_pipe(io.get_executor());
    client_raw = a;
    server_raw = b;
    spawn(io, [&, a, expected]() -> Task<void> {
      client = co_await tls_secure_outbound(a, client_key, expected, client_opts);
    });
    spawn(io, [&, b]() -> Task<void> { server = co_await tls_secure_inbound(b, server_key, server_opts); });
    run();
  }

  // The same with the channel's own configuration, for what the entry points never do.
  void handshake(ChannelConfig client_cfg, ChannelConfig server_cfg) {
    auto [a, b] = memory_pipe(io.get_executor());
    client_raw = a;
    server_raw = b;
    spawn(io, [&, a, cfg = std::move(client_cfg)]() -> Task<void> { client = co_await tls::secure_channel(a, cfg); });
    spawn(io, [&, b, cfg = std::move(server_cfg)]() -> Task<void> { server = co_await tls::secure_channel(b, cfg); });
    run();
  }

  void run() {
    io.run();
    io.restart();
  }

  Stream& cs() { return *client->value().stream; }
  Stream& ss() { return *server->value().stream; }

  asio::io_context io;
  PrivateKey client_key = identity(1);
  PrivateKey server_key = identity(2);
  std::shared_ptr<Stream> client_raw, server_raw;
  std::optional<Result<SecureConn>> client, server;
};

TEST_F(TlsChannel, ProvesBothPeersAndAgreesOnTheMuxer) {
  handshake(id(server_key));
  ASSERT_TRUE(client && *client) << client->error().message();
  ASSERT_TRUE(server && *server) << server->error().message();
  EXPECT_EQ(client->value().remote_peer, id(server_key));
  EXPECT_EQ(client->value().remote_key, server_key.public_key());
  EXPECT_EQ(server->value().remote_peer, id(client_key));
  EXPECT_EQ(server->value().remote_key, client_key.public_key());
  EXPECT_EQ(client->value().remote_muxers, std::vector<std::string>{kYamuxProtocol});
  EXPECT_EQ(server->value().remote_muxers, std::vector<std::string>{kYamuxProtocol});
}

TEST_F(TlsChannel, UnknownPeerIsAcceptedWhenNoneIsExpected) {
  handshake(PeerId());
  ASSERT_TRUE(*client) << client->error().message();
  EXPECT_EQ(client->value().remote_peer, id(server_key));
}

TEST_F(TlsChannel, MuxerAgreement) {
  struct Case {
    const char* name;
    std::vector<std::string> client, server;
    std::vector<std::string> agreed;  // on both sides
  };
  const Case cases[] = {
      {"both yamux", {kYamuxProtocol}, {kYamuxProtocol}, {kYamuxProtocol}},
      {"client offers none", {}, {kYamuxProtocol}, {}},
      {"server supports none", {kYamuxProtocol}, {}, {}},
      {"the one both have", {"/mplex/6.7.0", kYamuxProtocol}, {kYamuxProtocol}, {kYamuxProtocol}},
      {"nothing in common but libp2p", {"/mplex/6.7.0"}, {kYamuxProtocol}, {}},
  };
  for (const auto& c : cases) {
    client.reset();
    server.reset();
    handshake(id(server_key), {c.client}, {c.server});
    ASSERT_TRUE(*client && *server) << c.name;
    EXPECT_EQ(client->value().remote_muxers, c.agreed) << c.name;
    EXPECT_EQ(server->value().remote_muxers, c.agreed) << c.name;
  }
}

TEST_F(TlsChannel, PeerIdMismatchFailsAndResetsTheRawStream) {
  handshake(id(identity(3)));
  ASSERT_FALSE(*client);
  EXPECT_TRUE(client->error().is(ErrPeerIdMismatch)) << client->error().message();
  ASSERT_FALSE(*server);
  uint8_t byte = 0;
  auto w = asio::co_spawn(io, client_raw->write(BytesView(&byte, 1)), asio::use_future);
  run();
  EXPECT_TRUE(w.get().error().is(ErrReset));
}

TEST_F(TlsChannel, DataBothWaysAtOnceIncludingALargeTransfer) {
  handshake(id(server_key));
  ASSERT_TRUE(*client && *server);
  const Bytes up = tls_pattern(8 << 20, 1), down = tls_pattern(8 << 20, 2);
  std::optional<Result<Bytes>> got_up, got_down;
  auto send = [](Stream& s, const Bytes& data) -> Task<void> {
    EXPECT_TRUE(co_await s.write(data));
    EXPECT_TRUE(co_await s.close_write());
  };
  spawn(io, [&]() -> Task<void> { co_await send(cs(), up); });
  spawn(io, [&]() -> Task<void> { co_await send(ss(), down); });
  spawn(io, [&]() -> Task<void> { got_up = co_await read_all(ss()); });
  spawn(io, [&]() -> Task<void> { got_down = co_await read_all(cs()); });
  run();
  ASSERT_TRUE(got_up && *got_up) << got_up->error().message();
  ASSERT_TRUE(got_down && *got_down) << got_down->error().message();
  EXPECT_TRUE(**got_up == up);
  EXPECT_TRUE(**got_down == down);
}

// Records sealed on several threads, one at a time as a muxer does, while the channel
// reads on its own: the peer gets them in the order they were sealed.
TEST_F(TlsChannel, RecordsSealedOnOtherThreadsArriveInOrder) {
  handshake(id(server_key));
  ASSERT_TRUE(*client && *server);
  Sealer* sealer = cs().sealer();
  ASSERT_NE(sealer, nullptr);
  ASSERT_NE(ss().sealer(), nullptr);

  std::mutex wire_mu;  // what yamux's wire lock is
  WireBytes wire;
  Bytes sealed_plain;
  std::atomic<int> seal_failures{0};
  std::vector<std::thread> sealers;
  for (int t = 0; t < 4; ++t) {
    sealers.emplace_back([&, t] {
      for (int i = 0; i < 16; ++i) {
        // Sizes around the record size and above it.
        const Bytes piece = tls_pattern(1 + (static_cast<size_t>(i * 7919 + t * 104729) % 40000), uint8_t(t * 64 + i));
        std::lock_guard lk(wire_mu);
        if (!sealer->seal(piece, wire)) ++seal_failures;
        sealed_plain.insert(sealed_plain.end(), piece.begin(), piece.end());
      }
    });
  }
  // Meanwhile the sealing side reads a bulk transfer.
  const Bytes down = tls_pattern(1 << 20, 9);
  std::optional<Result<Bytes>> got_down;
  spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await ss().write(down));
    EXPECT_TRUE(co_await ss().close_write());
  });
  spawn(io, [&]() -> Task<void> { got_down = co_await read_all(cs()); });
  run();
  for (auto& t : sealers) t.join();
  ASSERT_EQ(seal_failures, 0);
  ASSERT_TRUE(got_down && *got_down) << got_down->error().message();
  EXPECT_TRUE(**got_down == down);

  std::optional<Result<Bytes>> got_up;
  spawn(io, [&]() -> Task<void> {
    // Sent in two parts, split inside a record.
    const size_t half = wire.size() / 2 + 3;
    EXPECT_TRUE(co_await sealer->write_sealed(BytesView(wire).first(half)));
    EXPECT_TRUE(co_await sealer->write_sealed(BytesView(wire).subspan(half)));
    EXPECT_TRUE(co_await cs().close_write());
  });
  spawn(io, [&]() -> Task<void> { got_up = co_await read_all(ss()); });
  run();
  ASSERT_TRUE(got_up && *got_up) << got_up->error().message();
  EXPECT_TRUE(**got_up == sealed_plain);

  // After the close nothing more is sealed.
  WireBytes after;
  EXPECT_FALSE(sealer->seal(tls_pattern(10, 1), after));
  EXPECT_TRUE(after.empty());
}

TEST_F(TlsChannel, HalfCloseLeavesTheOtherDirectionOpen) {
  handshake(id(server_key));
  ASSERT_TRUE(*client && *server);
  std::optional<Result<Bytes>> at_server, at_client;
  Result<void> late_write;
  spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await cs().write(tls_pattern(5, 1)));
    EXPECT_TRUE(co_await cs().close_write());
    late_write = co_await cs().write(tls_pattern(1, 1));
    at_client = co_await read_all(cs());
  });
  spawn(io, [&]() -> Task<void> {
    at_server = co_await read_all(ss());
    EXPECT_TRUE(co_await ss().write(tls_pattern(7, 2)));
    EXPECT_TRUE(co_await ss().close_write());
  });
  run();
  ASSERT_TRUE(at_server && *at_server) << at_server->error().message();
  EXPECT_EQ(**at_server, tls_pattern(5, 1));
  ASSERT_TRUE(at_client && *at_client) << at_client->error().message();
  EXPECT_EQ(**at_client, tls_pattern(7, 2));
  ASSERT_FALSE(late_write);
  EXPECT_TRUE(late_write.error().is(ErrClosed));
}

TEST_F(TlsChannel, EndWithoutCloseNotifyIsNoCleanEof) {
  handshake(id(server_key));
  ASSERT_TRUE(*client && *server);
  std::optional<Result<Bytes>> got;
  spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await cs().write(tls_pattern(100, 1)));
    // Bypass TLS: the raw stream ends as if cut.
    EXPECT_TRUE(co_await client_raw->close_write());
  });
  spawn(io, [&]() -> Task<void> { got = co_await read_all(ss()); });
  run();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(ErrReset)) << got->error().message();
  EXPECT_FALSE(got->error().is(ErrEof));
}

TEST_F(TlsChannel, ResetReachesThePeer) {
  handshake(id(server_key));
  ASSERT_TRUE(*client && *server);
  std::optional<Result<Bytes>> got;
  Result<void> write_after;
  spawn(io, [&]() -> Task<void> { got = co_await read_all(ss()); });
  spawn(io, [&]() -> Task<void> {
    cs().reset();
    write_after = co_await cs().write(tls_pattern(1, 1));
  });
  run();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(ErrReset));
  ASSERT_FALSE(write_after);
  EXPECT_TRUE(write_after.error().is(ErrReset));
}

// A relay between the two ends that can damage one chunk on its way.
TEST_F(TlsChannel, DamagedRecordFailsTheReader) {
  auto [client_end, relay_a] = memory_pipe(io.get_executor());
  auto [relay_b, server_end] = memory_pipe(io.get_executor());
  std::atomic<bool> damage{false};
  auto relay = [&](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) -> Task<void> {
    Bytes buf(4096);
    for (;;) {
      auto n = co_await from->read_some(buf);
      if (!n) break;
      if (damage.exchange(false)) buf[*n / 2] ^= 0x01;
      if (!co_await to->write(BytesView(buf.data(), *n))) break;
    }
    from->reset();
    to->reset();
  };
  spawn(io, [&, a = relay_a, b = relay_b]() -> Task<void> { co_await relay(a, b); });
  spawn(io, [&, a = relay_a, b = relay_b]() -> Task<void> { co_await relay(b, a); });
  spawn(io, [&, s = client_end]() -> Task<void> {
    client = co_await tls_secure_outbound(s, client_key, id(server_key), {});
  });
  spawn(io, [&, s = server_end]() -> Task<void> { server = co_await tls_secure_inbound(s, server_key, {}); });
  while (!client || !server) io.run_one();
  ASSERT_TRUE(*client && *server);

  std::optional<Result<Bytes>> got;
  damage = true;
  spawn(io, [&]() -> Task<void> { EXPECT_TRUE(co_await cs().write(tls_pattern(1000, 1))); });
  spawn(io, [&]() -> Task<void> { got = co_await read_all(ss()); });
  run();  // the failed read resets the server's side, which ends the relays
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(ErrReset)) << got->error().message();
}

// A relay that holds everything the client sends until the client's raw side ends, then
// hands it on in one piece (the last byte damaged when asked): several records and what
// ends them reach the server in one raw read.
TEST_F(TlsChannel, RecordsAndTheirEndInOneRawReadComeOutInOrder) {
  enum class End { CloseNotify, Cut, DamagedLastRecord };
  struct Case {
    const char* name;
    End end;
    const Error* error;  // what the read after the data fails with
  };
  const Case cases[] = {
      {"close_notify", End::CloseNotify, &ErrEof},
      {"cut without close_notify", End::Cut, &ErrReset},
      {"a damaged record after good ones", End::DamagedLastRecord, &ErrReset},
  };
  const Bytes piece = tls_pattern(500, 3);
  for (const auto& c : cases) {
    auto [client_end, relay_a] = memory_pipe(io.get_executor());
    auto [relay_b, server_end] = memory_pipe(io.get_executor());
    client.reset();
    server.reset();
    spawn(io, [&, s = client_end]() -> Task<void> {
      client = co_await tls_secure_outbound(s, client_key, id(server_key), {});
    });
    spawn(io, [&, s = server_end]() -> Task<void> { server = co_await tls_secure_inbound(s, server_key, {}); });
    // The handshake passes the relay as it comes.
    bool holding = false;
    std::shared_ptr<Stream> a = relay_a, b = relay_b;
    spawn(io, [&, a, b]() -> Task<void> {
      Bytes buf(4096), held;
      for (;;) {
        auto n = co_await a->read_some(buf);
        if (!n) break;
        if (holding) {
          held.insert(held.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        } else if (!co_await b->write(BytesView(buf.data(), *n))) {
          co_return;
        }
      }
      if (c.end == End::DamagedLastRecord) held.back() ^= 0x01;
      (void)co_await b->write(held);
      (void)co_await b->close_write();
    });
    spawn(io, [&, a, b]() -> Task<void> {
      Bytes buf(4096);
      for (;;) {
        auto n = co_await b->read_some(buf);
        if (!n || !co_await a->write(BytesView(buf.data(), *n))) break;
      }
    });
    while (!client || !server) io.run_one();
    ASSERT_TRUE(*client && *server) << c.name;
    holding = true;

    std::optional<Result<size_t>> first, second;
    Bytes got(64 * 1024);
    spawn(io, [&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await cs().write(piece));
      if (c.end == End::DamagedLastRecord) EXPECT_TRUE(co_await cs().write(piece));
      if (c.end == End::CloseNotify) {
        EXPECT_TRUE(co_await cs().close_write());
      } else {
        EXPECT_TRUE(co_await client_end->close_write());
      }
    });
    spawn(io, [&]() -> Task<void> {
      first = co_await ss().read_some(got);
      second = co_await ss().read_some(got);
      ss().reset();  // ends the relay
    });
    run();
    ASSERT_TRUE(first && *first) << c.name << ": " << first->error().message();
    Bytes want;
    for (int i = 0; i < 3; ++i) want.insert(want.end(), piece.begin(), piece.end());
    ASSERT_EQ(**first, want.size()) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << c.name;
    ASSERT_TRUE(second && !*second) << c.name;
    EXPECT_TRUE(second->error().is(*c.error)) << c.name << ": " << second->error().message();
  }
}

TEST_F(TlsChannel, RefusedHandshakes) {
  using tls::testing::make;
  using tls::testing::Recipe;
  enum Verifier { Client, Server };
  struct Case {
    const char* name;
    std::function<void(ChannelConfig& client, ChannelConfig& server)> edit;
    Verifier refuses;
    const char* error;  // part of the refusing side's error
  };
  PrivateKey& ck = client_key;
  PrivateKey& sk = server_key;
  const Case cases[] = {
      {"server certificate without the libp2p extension",
       [&](ChannelConfig&, ChannelConfig& s) {
         Recipe r(sk);
         r.with_extension = false;
         s.cert = make(r);
       },
       Client, "lacks the libp2p extension"},
      {"server certificate expired",
       [&](ChannelConfig&, ChannelConfig& s) {
         Recipe r(sk);
         r.not_before = std::chrono::seconds(-7200);
         r.not_after = std::chrono::seconds(-3600);
         s.cert = make(r);
       },
       Client, "expired"},
      {"client certificate for another key",
       [&](ChannelConfig& c, ChannelConfig&) {
         Recipe r(ck);
         r.sign_other_key = true;
         c.cert = make(r);
       },
       Server, "signature invalid"},
      {"client presents no certificate", [](ChannelConfig& c, ChannelConfig&) { c.cert.reset(); }, Server, ""},
      {"client offers only TLS 1.2",
       [](ChannelConfig& c, ChannelConfig&) { c.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2"; }, Server, ""},
      {"server offers only TLS 1.2",
       [](ChannelConfig&, ChannelConfig& s) { s.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2"; }, Client, ""},
      {"client offers no protocol the server has", [](ChannelConfig& c, ChannelConfig&) { c.alpn = {"h2"}; }, Server,
       ""},
      {"client offers no protocol at all", [](ChannelConfig& c, ChannelConfig&) { c.alpn.clear(); }, Server, ""},
  };
  for (const auto& c : cases) {
    ChannelConfig cc = config(Role::Client, client_key, id(server_key));
    ChannelConfig sc = config(Role::Server, server_key);
    c.edit(cc, sc);
    client.reset();
    server.reset();
    handshake(std::move(cc), std::move(sc));
    auto& refusing = c.refuses == Client ? *client : *server;
    ASSERT_FALSE(refusing) << c.name;
    EXPECT_TRUE(contains(refusing.error(), c.error)) << c.name << ": " << refusing.error().message();
    // The other side fails as well: in its handshake, or (a client, which finishes first
    // in TLS 1.3) at its first read.
    auto& other = c.refuses == Client ? *server : *client;
    if (other) {
      std::optional<Result<Bytes>> got;
      spawn(io, [&]() -> Task<void> { got = co_await read_all(*other->stream); });
      run();
      EXPECT_FALSE(*got) << c.name;
    }
  }
}

TEST_F(TlsChannel, GarbageFailsEitherSide) {
  std::mt19937 rng(7);
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"random bytes", noise},
      {"http", Bytes(http.begin(), http.end())},
      {"a record cut short", {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x3f, 0xfc, 0x03}},
      {"an oversized record", {0x16, 0x03, 0x03, 0xff, 0xff, 0x01, 0x02, 0x03}},
      {"a fatal alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}},
      {"an empty handshake record", {0x16, 0x03, 0x03, 0x00, 0x00}},
  };
  for (Role role : {Role::Client, Role::Server}) {
    for (const auto& c : cases) {
      auto [ours, theirs] = memory_pipe(io.get_executor());
      std::optional<Result<SecureConn>> result;
      spawn(io, [&, s = ours]() -> Task<void> { result = co_await tls::secure_channel(s, config(role, server_key)); });
      spawn(io, [&, s = theirs]() -> Task<void> {
        (void)co_await s->write(c.input);
        (void)co_await s->close_write();
        (void)co_await read_all(*s);  // take what the other side sends
      });
      run();
      ASSERT_TRUE(result) << c.name;
      EXPECT_FALSE(*result) << (role == Role::Client ? "client: " : "server: ") << c.name;
    }
  }
}

}  // namespace
}  // namespace kb::p2p
