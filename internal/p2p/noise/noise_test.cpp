#include "internal/p2p/noise/noise.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "internal/p2p/noise/detail/framing.hpp"
#include "internal/p2p/noise/detail/handshake_state.hpp"
#include "internal/p2p/noise/detail/test_support.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"

namespace kb::p2p {
namespace {

using noise::testing::spawn;

enum class Dir { ToResponder, ToInitiator };
// Sees (and may change) each message crossing the relay: its direction, its index in
// that direction, its body.
using Edit = std::function<void(Dir, size_t, Bytes&)>;

struct Peer {
  explicit Peer(uint8_t seed, std::vector<std::string> muxers = {})
      : key(PrivateKey::from_seed(Bytes(32, seed)).value()), opts{std::move(muxers)} {}
  PeerId id() const { return PeerId::from_public_key(key.public_key()); }
  PrivateKey key;
  NoiseOptions opts;
};

// An initiator and a responder joined through a relay that passes whole frames, so tests
// can watch or damage each message.
class NoiseHandshake : public ::testing::Test {
 protected:
  void start(const Peer& init, const Peer& resp, PeerId expected, Edit edit = {}) {
    auto [init_raw, relay_a] = memory_pipe(io.get_executor());
    auto [relay_b, resp_raw] = memory_pipe(io.get_executor());
    relay(relay_a, relay_b, Dir::ToResponder, edit);
    relay(relay_b, relay_a, Dir::ToInitiator, edit);
    spawn(io, [&, init_raw, expected]() -> Task<void> {
      out = co_await noise_secure_outbound(init_raw, init.key, expected, init.opts);
    });
    spawn(io, [&, resp_raw]() -> Task<void> { in = co_await noise_secure_inbound(resp_raw, resp.key, resp.opts); });
  }

  void relay(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, Dir dir, Edit edit) {
    spawn(io, [this, from, to, dir, edit]() -> Task<void> {
      for (size_t index = 0;; ++index) {
        uint8_t prefix[noise::kLengthPrefix];
        auto r = co_await read_exact(*from, prefix);
        if (!r && r.error().is(ErrEof)) {
          co_await to->close_write();
          co_return;
        }
        Bytes body(r ? noise::read_length(prefix) : 0);
        if (r) r = co_await read_exact(*from, body);
        if (!r) break;
        ++frames[static_cast<int>(dir)];
        if (edit) edit(dir, index, body);
        Bytes frame(noise::kLengthPrefix + body.size());
        noise::put_length(frame.data(), body.size());
        std::copy(body.begin(), body.end(), frame.begin() + noise::kLengthPrefix);
        if (!co_await to->write(frame)) break;
      }
      from->reset();
      to->reset();
    });
  }

  // The relays run as long as the streams do, so a successful handshake is awaited step
  // by step rather than by running the io_context dry.
  void run_until(const std::function<bool()>& done) {
    while (!done()) io.run_one();
  }

  asio::io_context io;
  std::optional<Result<SecureConn>> out, in;
  size_t frames[2] = {0, 0};
};

TEST_F(NoiseHandshake, ProvesBothPeers) {
  struct Case {
    const char* name;
    std::vector<std::string> init_muxers, resp_muxers;
    bool know_responder;
  };
  const Case cases[] = {
      {"muxers both ways, dialled id", {"/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0"}, true},
      {"no muxers, unknown peer", {}, {}, false},
      {"muxers from the responder only", {}, {"/yamux/1.0.0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer init(1, c.init_muxers), resp(2, c.resp_muxers);
    out.reset();
    in.reset();
    frames[0] = frames[1] = 0;
    start(init, resp, c.know_responder ? resp.id() : PeerId{});
    run_until([&] { return out && in; });
    ASSERT_TRUE(*out) << (*out).error().message();
    ASSERT_TRUE(*in) << (*in).error().message();
    SecureConn& a = **out;
    SecureConn& b = **in;
    EXPECT_EQ(a.remote_peer, resp.id());
    EXPECT_EQ(a.remote_key, resp.key.public_key());
    EXPECT_EQ(a.remote_muxers, c.resp_muxers);
    EXPECT_EQ(b.remote_peer, init.id());
    EXPECT_EQ(b.remote_key, init.key.public_key());
    EXPECT_EQ(b.remote_muxers, c.init_muxers);
    EXPECT_EQ(frames[0], 2u);
    EXPECT_EQ(frames[1], 1u);

    // The channels carry data both ways, and a half-close ends the peer's reading.
    Bytes ping{'p', 'i', 'n', 'g'}, pong{'p', 'o', 'n', 'g'};
    Bytes got_ping(4), got_pong(4);
    Result<size_t> after_close = 0;
    bool done = false;
    spawn(io, [&]() -> Task<void> {
      EXPECT_TRUE(co_await a.stream->write(ping));
      EXPECT_TRUE(co_await read_exact(*b.stream, got_ping));
      EXPECT_TRUE(co_await b.stream->write(pong));
      EXPECT_TRUE(co_await read_exact(*a.stream, got_pong));
      EXPECT_TRUE(co_await a.stream->close_write());
      after_close = co_await b.stream->read_some(got_ping);
      done = true;
    });
    run_until([&] { return done; });
    a.stream->reset();
    b.stream->reset();
    io.run();
    io.restart();
    EXPECT_EQ(got_ping, ping);
    EXPECT_EQ(got_pong, pong);
    EXPECT_TRUE(!after_close && after_close.error().is(ErrEof));
  }
}

// The responder proves someone other than the dialled peer: the initiator stops before
// revealing its own identity, and both ends fail.
TEST_F(NoiseHandshake, WrongPeerIdIsRefused) {
  Peer init(1), resp(2), dialled(3);
  start(init, resp, dialled.id());
  io.run();
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE((*out).error().is(ErrPeerIdMismatch));
  EXPECT_EQ((*out).error().message(), "host identity mismatch");
  ASSERT_TRUE(in && !*in);
  EXPECT_TRUE((*in).error().is(ErrReset)) << (*in).error().message();
  EXPECT_EQ(frames[0], 1u);  // message 3 never left
}

// A byte flipped anywhere in any handshake message makes the handshake fail at the end
// that reads it, the other end is reset, and neither waits for more.
TEST_F(NoiseHandshake, TamperedHandshakeMessagesFail) {
  struct Case {
    const char* name;
    Dir dir;
    size_t index;
    ptrdiff_t at;  // from the end when negative
  };
  const Case cases[] = {
      {"message 1, e", Dir::ToResponder, 0, 0},         {"message 1, last byte of e", Dir::ToResponder, 0, 31},
      {"message 2, e", Dir::ToInitiator, 0, 3},         {"message 2, s", Dir::ToInitiator, 0, 40},
      {"message 2, payload", Dir::ToInitiator, 0, -20}, {"message 3, s", Dir::ToResponder, 1, 5},
      {"message 3, payload", Dir::ToResponder, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer init(1), resp(2);
    out.reset();
    in.reset();
    start(init, resp, resp.id(), [&](Dir dir, size_t index, Bytes& body) {
      if (dir == c.dir && index == c.index) body[c.at < 0 ? body.size() + c.at : c.at] ^= 0x01;
    });
    io.run();
    io.restart();
    ASSERT_TRUE(out && in);
    EXPECT_FALSE(*in);
    if (c.index == 0) {
      EXPECT_FALSE(*out);
    } else if (*out) {
      // The initiator's part ended with message 3; it learns of the failure from the
      // reset that follows.
      Result<size_t> r = 0;
      spawn(io, [&]() -> Task<void> {
        Bytes buf(8);
        r = co_await (**out).stream->read_some(buf);
      });
      io.run();
      io.restart();
      EXPECT_TRUE(!r && r.error().is(ErrReset));
    }
  }
}

TEST_F(NoiseHandshake, TamperedTransportMessageEndsTheChannel) {
  Peer init(1), resp(2);
  start(init, resp, resp.id(), [](Dir dir, size_t index, Bytes& body) {
    if (dir == Dir::ToResponder && index == 2) body[0] ^= 0x01;
  });
  Result<size_t> resp_read = 0, init_read = 0;
  spawn(io, [&]() -> Task<void> {
    while (!out || !in) co_await asio::post(io, asio::use_awaitable);
    if (!*out || !*in) co_return;
    Bytes data(100, 7), buf(100);
    EXPECT_TRUE(co_await (**out).stream->write(data));
    resp_read = co_await (**in).stream->read_some(buf);
    init_read = co_await (**out).stream->read_some(buf);
  });
  io.run();
  ASSERT_TRUE(*out && *in);
  EXPECT_TRUE(!resp_read && resp_read.error().is(ErrReset));
  EXPECT_TRUE(!init_read && init_read.error().is(ErrReset));
}

// A peer that sends garbage, too little or nothing at all: our end fails with an error
// and resets the raw stream.
TEST(NoiseHandshakeGarbage, FailsAndResets) {
  auto frame = [](Bytes body) {
    Bytes f(noise::kLengthPrefix + body.size());
    noise::put_length(f.data(), body.size());
    std::copy(body.begin(), body.end(), f.begin() + noise::kLengthPrefix);
    return f;
  };
  Bytes long_prefix{0xff, 0xff};
  long_prefix.resize(12, 0xab);
  struct Case {
    const char* name;
    bool we_dial;
    bool valid_first;  // the peer first sends a genuine message 1
    Bytes sent;
  };
  const Case cases[] = {
      {"responder: nothing", false, false, {}},
      {"responder: half a length", false, false, Bytes{0x00}},
      {"responder: length without the body", false, false, long_prefix},
      {"responder: message 1 too short", false, false, frame(Bytes(10, 1))},
      {"responder: message 3 garbage", false, true, frame(Bytes(100, 2))},
      {"responder: message 3 empty", false, true, frame({})},
      {"initiator: nothing", true, false, {}},
      {"initiator: message 2 too short", true, false, frame(Bytes(40, 3))},
      {"initiator: message 2 garbage", true, false, frame(Bytes(200, 4))},
      {"initiator: length without the body", true, false, long_prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ours, peer] = memory_pipe(io.get_executor());
    Peer me(1), them(2);
    std::optional<Result<SecureConn>> result;
    Result<size_t> peer_end = 0;
    noise::HandshakeState hs(noise::Role::Initiator, {}, noise::generate_keypair().value());
    spawn(io, [&, ours]() -> Task<void> {
      if (c.we_dial) {
        result = co_await noise_secure_outbound(ours, me.key, them.id(), me.opts);
      } else {
        result = co_await noise_secure_inbound(ours, me.key, me.opts);
      }
    });
    spawn(io, [&, peer]() -> Task<void> {
      if (c.valid_first) {
        EXPECT_TRUE(co_await noise::send_message(*peer, hs, {}));
      }
      if (!c.sent.empty()) {
        EXPECT_TRUE(co_await peer->write(c.sent));
      }
      co_await peer->close_write();
      Bytes buf(1024);
      do peer_end = co_await peer->read_some(buf);
      while (peer_end);
    });
    io.run();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(peer_end.error().is(ErrReset)) << peer_end.error().message();
  }
}

}  // namespace
}  // namespace kb::p2p
