#include "internal/p2p/noise/detail/payload.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/p2p/noise/noise.pb.h"

namespace kb::p2p::noise {
namespace {

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(BytesView b) { return std::string(b.begin(), b.end()); }

// What the identity key signs, spelt out here rather than taken from the code under test.
Bytes signed_data(const DhKey& static_key) {
  Bytes data = to_bytes("noise-libp2p-static-key:");
  data.insert(data.end(), static_key.begin(), static_key.end());
  return data;
}

class NoisePayload : public ::testing::Test {
 protected:
  PrivateKey identity = PrivateKey::from_seed(Bytes(32, 0x11)).value();
  PrivateKey other = PrivateKey::from_seed(Bytes(32, 0x22)).value();
  DhKey static_key = generate_keypair().value().public_key;
  DhKey other_static = generate_keypair().value().public_key;
};

TEST_F(NoisePayload, RoundTripWithMuxers) {
  std::vector<std::string> muxers{"/yamux/1.0.0", "/mplex/6.7.0"};
  auto got = verify_payload(encode_payload(identity, static_key, muxers), static_key);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->key, identity.public_key());
  EXPECT_EQ(got->peer, PeerId::from_public_key(identity.public_key()));
  EXPECT_EQ(got->muxers, muxers);
}

TEST_F(NoisePayload, NoMuxersMeansNoExtensions) {
  Bytes encoded = encode_payload(identity, static_key, {});
  pb::noise::NoiseHandshakePayload msg;
  ASSERT_TRUE(msg.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
  EXPECT_FALSE(msg.has_extensions());
  EXPECT_EQ(to_bytes(msg.identity_key()), identity.public_key().marshal());
  EXPECT_TRUE(identity.public_key().verify(signed_data(static_key), to_bytes(msg.identity_sig())));
  auto got = verify_payload(encoded, static_key);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->muxers.empty());
}

// A payload built by hand the way any other implementation builds it, with an extension
// field we do not use.
TEST_F(NoisePayload, AcceptsForeignPayload) {
  pb::noise::NoiseHandshakePayload msg;
  msg.set_identity_key(to_string(other.public_key().marshal()));
  msg.set_identity_sig(to_string(other.sign(signed_data(static_key))));
  msg.mutable_extensions()->add_webtransport_certhashes("hash");
  msg.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
  auto got = verify_payload(to_bytes(msg.SerializeAsString()), static_key);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->peer, PeerId::from_public_key(other.public_key()));
  EXPECT_EQ(got->muxers, std::vector<std::string>{"/yamux/1.0.0"});
}

TEST_F(NoisePayload, RejectsBadPayloads) {
  auto build = [&](std::function<void(pb::noise::NoiseHandshakePayload&)> edit) {
    pb::noise::NoiseHandshakePayload msg;
    msg.set_identity_key(to_string(identity.public_key().marshal()));
    msg.set_identity_sig(to_string(identity.sign(signed_data(static_key))));
    edit(msg);
    return to_bytes(msg.SerializeAsString());
  };
  Bytes unknown_type_key{0x08, 0x05, 0x12, 0x20};
  unknown_type_key.resize(unknown_type_key.size() + 32, 0x42);
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"not protobuf", Bytes{0xff, 0xff, 0xff}},
      {"empty", Bytes{}},
      {"no signature", build([](auto& m) { m.clear_identity_sig(); })},
      {"no key", build([](auto& m) { m.clear_identity_key(); })},
      {"signature over another static key",
       build([&](auto& m) { m.set_identity_sig(to_string(identity.sign(signed_data(other_static)))); })},
      {"signature without the prefix", build([&](auto& m) {
         m.set_identity_sig(to_string(identity.sign(Bytes(static_key.begin(), static_key.end()))));
       })},
      {"signature by another identity",
       build([&](auto& m) { m.set_identity_sig(to_string(other.sign(signed_data(static_key)))); })},
      {"truncated signature", build([](auto& m) { m.mutable_identity_sig()->pop_back(); })},
      {"garbage key", build([](auto& m) { m.set_identity_key(std::string("\x08\x01\x12\x03", 4) + "abc"); })},
      {"unknown key type", build([&](auto& m) { m.set_identity_key(to_string(unknown_type_key)); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_payload(c.payload, static_key).has_value());
  }
}

}  // namespace
}  // namespace kb::p2p::noise
