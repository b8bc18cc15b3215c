#include "internal/p2p/noise/detail/handshake_state.hpp"

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kb::p2p::noise {
namespace {

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

KeyPair key_from_hex(const std::string& hex) {
  Bytes raw = unhex(hex);
  auto kp = keypair_from_private(std::span<const uint8_t, kDhLen>(raw.data(), kDhLen));
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

nlohmann::json load_vectors() {
  std::ifstream in(KB_SOURCE_DIR "/internal/p2p/noise/testdata/noise-xx-25519-chachapoly-sha256-vectors.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

// Plays each vector's messages between a fixed-key initiator and responder: every
// handshake message and every transport message after the split must come out byte for
// byte, in both directions, and each side must read what the other wrote.
TEST(NoiseVectors, EveryMessageMatches) {
  auto doc = load_vectors();
  int played = 0;
  for (const auto& v : doc["vectors"]) {
    if (v["protocol_name"] != kProtocolName) continue;
    SCOPED_TRACE(v.value("name", std::string("vector")));
    HandshakeState init(Role::Initiator, unhex(v["init_prologue"]), key_from_hex(v["init_static"]),
                        key_from_hex(v["init_ephemeral"]));
    HandshakeState resp(Role::Responder, unhex(v["resp_prologue"]), key_from_hex(v["resp_static"]),
                        key_from_hex(v["resp_ephemeral"]));
    const auto& messages = v["messages"];
    ASSERT_GE(messages.size(), 3u);
    std::optional<std::pair<CipherState, CipherState>> init_cs, resp_cs;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      Bytes payload = unhex(messages[i]["payload"]);
      Bytes ciphertext = unhex(messages[i]["ciphertext"]);
      // Messages alternate, the initiator first, through the handshake and after it.
      bool from_initiator = i % 2 == 0;
      if (i < 3) {
        HandshakeState& writer = from_initiator ? init : resp;
        HandshakeState& reader = from_initiator ? resp : init;
        ASSERT_TRUE(writer.my_turn());
        auto written = writer.write_message(payload);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        EXPECT_EQ(*written, ciphertext);
        auto read = reader.read_message(ciphertext);
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, payload);
        if (i == 2) {
          ASSERT_TRUE(init.finished());
          ASSERT_TRUE(resp.finished());
          Bytes hash = unhex(v["handshake_hash"]);
          EXPECT_EQ(Bytes(init.handshake_hash().begin(), init.handshake_hash().end()), hash);
          EXPECT_EQ(Bytes(resp.handshake_hash().begin(), resp.handshake_hash().end()), hash);
          init_cs = init.split();
          resp_cs = resp.split();
        }
        continue;
      }
      // After the split: first cipher initiator to responder, second the other way.
      CipherState& send = from_initiator ? init_cs->first : resp_cs->second;
      CipherState& recv = from_initiator ? resp_cs->first : init_cs->second;
      Bytes out(payload.size() + kTagLen);
      auto n = send.encrypt_with_ad({}, payload, out);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(out, ciphertext);
      Bytes plain(ciphertext.size());
      auto m = recv.decrypt_with_ad({}, ciphertext, plain);
      ASSERT_TRUE(m.has_value()) << m.error().message();
      plain.resize(*m);
      EXPECT_EQ(plain, payload);
    }
    ++played;
  }
  EXPECT_GT(played, 0);
}

HandshakeState fresh(Role role) { return HandshakeState(role, {}, generate_keypair().value()); }

// Writes message `i` of the pair's handshake from whichever side sends it.
Result<Bytes> write_next(HandshakeState& init, HandshakeState& resp, size_t i, BytesView payload = {}) {
  return (i % 2 == 0 ? init : resp).write_message(payload);
}
Result<Bytes> read_next(HandshakeState& init, HandshakeState& resp, size_t i, BytesView message) {
  return (i % 2 == 0 ? resp : init).read_message(message);
}

TEST(NoiseHandshakeState, FreshKeysAgree) {
  HandshakeState init = fresh(Role::Initiator), resp = fresh(Role::Responder);
  for (size_t i = 0; i < 3; ++i) {
    Bytes payload(i * 10, static_cast<uint8_t>(i));
    auto msg = write_next(init, resp, i, payload);
    ASSERT_TRUE(msg.has_value());
    auto got = read_next(init, resp, i, *msg);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, payload);
  }
  ASSERT_TRUE(init.finished() && resp.finished());
  EXPECT_EQ(init.remote_static(), resp.local_static().public_key);
  EXPECT_EQ(resp.remote_static(), init.local_static().public_key);
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  auto [i2r, r2i] = init.split();
  auto [i2r_peer, r2i_peer] = resp.split();
  Bytes text{1, 2, 3}, sealed(3 + kTagLen), out(3 + kTagLen);
  ASSERT_TRUE(r2i_peer.encrypt_with_ad({}, text, sealed).has_value());
  ASSERT_TRUE(r2i.decrypt_with_ad({}, sealed, out).has_value());
  ASSERT_TRUE(i2r.encrypt_with_ad({}, text, sealed).has_value());
  ASSERT_TRUE(i2r_peer.decrypt_with_ad({}, sealed, out).has_value());
}

TEST(NoiseHandshakeState, ProloguesMustMatch) {
  HandshakeState init(Role::Initiator, Bytes{1}, generate_keypair().value());
  HandshakeState resp(Role::Responder, Bytes{2}, generate_keypair().value());
  auto m1 = init.write_message({});
  ASSERT_TRUE(resp.read_message(m1.value()).has_value());
  auto m2 = resp.write_message({});
  EXPECT_FALSE(init.read_message(m2.value()).has_value());
}

TEST(NoiseHandshakeState, OutOfTurnFailsAndSticks) {
  HandshakeState init = fresh(Role::Initiator), resp = fresh(Role::Responder);
  EXPECT_TRUE(init.my_turn());
  EXPECT_FALSE(resp.my_turn());
  EXPECT_FALSE(resp.write_message({}).has_value());
  // The failed state refuses the message it would otherwise have read.
  auto m1 = init.write_message({});
  ASSERT_TRUE(m1.has_value());
  EXPECT_FALSE(resp.read_message(*m1).has_value());

  HandshakeState init2 = fresh(Role::Initiator);
  EXPECT_FALSE(init2.read_message(*m1).has_value());
  EXPECT_FALSE(init2.write_message({}).has_value());
}

// A damaged handshake message fails at its reader, whichever part is hit.
TEST(NoiseHandshakeState, DamagedMessagesFail) {
  struct Case {
    const char* name;
    size_t message;
    std::function<void(Bytes&)> damage;
  };
  auto flip = [](ptrdiff_t at) { return [at](Bytes& m) { m[at < 0 ? m.size() + at : at] ^= 0x01; }; };
  auto cut = [](size_t len) { return [len](Bytes& m) { m.resize(len); }; };
  const Case cases[] = {
      {"e too short", 0, cut(kDhLen - 1)},
      {"empty message", 0, cut(0)},
      {"responder e", 1, flip(0)},
      {"responder s", 1, flip(kDhLen + 5)},
      {"responder s tag", 1, flip(kDhLen + kDhLen + 3)},
      {"responder payload", 1, flip(-1)},
      {"responder s cut short", 1, cut(kDhLen + 40)},
      {"responder payload tag missing", 1, cut(kDhLen + kDhLen + kTagLen + 8)},
      {"responder trailing byte", 1, [](Bytes& m) { m.push_back(0); }},
      {"initiator s", 2, flip(3)},
      {"initiator payload", 2, flip(-2)},
      {"initiator cut short", 2, cut(kDhLen + kTagLen - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState init = fresh(Role::Initiator), resp = fresh(Role::Responder);
    Bytes payload{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
    for (size_t i = 0; i < c.message; ++i) {
      auto msg = write_next(init, resp, i, i == 0 ? BytesView{} : BytesView(payload));
      ASSERT_TRUE(read_next(init, resp, i, msg.value()).has_value());
    }
    auto msg = write_next(init, resp, c.message, c.message == 0 ? BytesView{} : BytesView(payload));
    ASSERT_TRUE(msg.has_value());
    c.damage(*msg);
    EXPECT_FALSE(read_next(init, resp, c.message, *msg).has_value());
  }
}

// A public key of small order (here zero) gives an all-zero shared secret, refused by
// the DH step that uses it.
TEST(NoiseHandshakeState, SmallOrderKeyFails) {
  HandshakeState resp = fresh(Role::Responder);
  ASSERT_TRUE(resp.read_message(Bytes(kDhLen, 0)).has_value());
  EXPECT_FALSE(resp.write_message({}).has_value());
}

TEST(NoiseHandshakeState, OversizedMessages) {
  HandshakeState init = fresh(Role::Initiator);
  EXPECT_FALSE(init.write_message(Bytes(kMaxMessageLen - kDhLen + 1)).has_value());
  HandshakeState init2 = fresh(Role::Initiator);
  EXPECT_TRUE(init2.write_message(Bytes(kMaxMessageLen - kDhLen)).has_value());
  HandshakeState resp = fresh(Role::Responder);
  EXPECT_FALSE(resp.read_message(Bytes(kMaxMessageLen + 1, 9)).has_value());
}

}  // namespace
}  // namespace kb::p2p::noise
