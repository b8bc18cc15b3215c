#include "internal/p2p/keys/keys.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {
namespace {

// ---- test data ---------------------------------------------------------------------

const std::map<std::string, Bytes>& vectors() {
  static const auto table = [] {
    std::map<std::string, Bytes> out;
    std::ifstream in(KB_SOURCE_DIR "/internal/p2p/keys/testdata/keys.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string name, hex;
      fields >> name >> hex;
      out[name] = hex_decode(hex).value();
    }
    return out;
  }();
  return table;
}

const Bytes& vec(const std::string& name) {
  auto it = vectors().find(name);
  if (it == vectors().end()) throw std::runtime_error("missing test vector " + name);
  return it->second;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The message the fixed signatures in testdata sign.
const Bytes kMessage = text_bytes("kitebarrow keys");

// A libp2p key message built by hand: Type, then Data.
Bytes key_pb(uint8_t type, BytesView data) {
  Bytes out{0x08, type, 0x12};
  varint_append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// The Data field of a canonical key message (all our vectors have one-byte Type).
Bytes data_of(const Bytes& pb) {
  BytesView rest = BytesView(pb).subspan(3);
  uint64_t len = varint_decode(rest).value();
  return Bytes(rest.begin(), rest.begin() + static_cast<long>(len));
}

Bytes flipped(Bytes b, size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

// ---- OpenSSL stand-ins for the signers of the other key types -----------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_from_der(int type, BytesView der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
}

// A secp256k1 key from its raw scalar; also gives the compressed public point.
Pkey secp256k1_private(BytesView scalar, Bytes& compressed) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* q = EC_POINT_new(group);
  EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr);
  compressed.resize(33);
  EC_POINT_point2oct(group, q, POINT_CONVERSION_COMPRESSED, compressed.data(), compressed.size(), nullptr);
  Bytes uncompressed(65);
  EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, uncompressed.data(), uncompressed.size(), nullptr);

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(), uncompressed.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(q);
  BN_free(d);
  EC_GROUP_free(group);
  return Pkey(key);
}

Bytes spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Bytes sign_sha256(EVP_PKEY* key, BytesView message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The same secp256k1 signature with S replaced by n - S: valid for plain ECDSA, but
// the high-S twin. `want_high` picks which of the pair is returned.
Bytes secp256k1_with_s(BytesView der, bool want_high) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  const BIGNUM* n = EC_GROUP_get0_order(group);
  BIGNUM* half = BN_dup(n);
  BN_rshift1(half, half);
  BIGNUM* r = BN_dup(ECDSA_SIG_get0_r(sig));
  BIGNUM* s = BN_dup(ECDSA_SIG_get0_s(sig));
  bool high = BN_cmp(s, half) > 0;
  if (high != want_high) BN_sub(s, n, s);
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* out = nullptr;
  int len = i2d_ECDSA_SIG(sig, &out);
  Bytes result(out, out + len);
  OPENSSL_free(out);
  BN_free(half);
  EC_GROUP_free(group);
  ECDSA_SIG_free(sig);
  return result;
}

// ---- the key types against the published vectors ------------------------------------

struct KeyCase {
  const char* name;
  KeyType type;
  const char* peer_id;   // base58
  const char* peer_cid;  // CIDv1 base32
  bool inlined;          // identity multihash
};

// Peer ids as the JavaScript libp2p peer-id package prints them for these keys (ecdsa,
// which that package cannot read, computed separately).
const KeyCase kKeyCases[] = {
    {"ed25519", KeyType::Ed25519, "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
     "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6", true},
    {"secp256k1", KeyType::Secp256k1, "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
     "bafzaajiiaijcca3xo7uzjzcsyilaj6i54cj44qk7kqzpoao5rti2pjx6udtdbp6kte", true},
    {"ecdsa", KeyType::ECDSA, "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk",
     "bafzbeidigywdclqvl5hxfefwp5onbffcfife7pza57mmfb4tiqmtkdjw64", false},
    {"rsa", KeyType::RSA, "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG",
     "bafzbeifwzcumbiyql7bhv7fe7mixg6i7aohegq75k234m63bnw6dbicmzu", false},
};

PublicKey public_vector(const std::string& name) { return PublicKey::unmarshal(vec(name + "_public")).value(); }

TEST(KeyVectors, PublicKeysDecodeReencodeAndGiveTheirPeerIds) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    const Bytes& pb = vec(std::string(c.name) + "_public");
    auto key = PublicKey::unmarshal(pb);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->type(), c.type);
    EXPECT_EQ(key->raw(), data_of(pb));
    EXPECT_EQ(key->marshal(), pb);
    EXPECT_EQ(PublicKey::from_raw(c.type, key->raw()).value(), *key);

    PeerId id = PeerId::from_public_key(*key);
    EXPECT_EQ(id.to_base58(), c.peer_id);
    Cid cid{kCodecLibp2pKey, Multihash::decode(id.bytes()).value()};
    EXPECT_EQ(cid.to_string(), c.peer_cid);
    auto mh = Multihash::decode(id.bytes()).value();
    if (c.inlined) {
      EXPECT_EQ(mh.code, kMhIdentity);
      EXPECT_EQ(mh.digest, pb);
    } else {
      EXPECT_EQ(mh.code, kMhSha256);
      EXPECT_EQ(mh.digest, Multihash::sha256(pb).digest);
    }
  }
}

TEST(KeyVectors, FixedSignaturesVerifyAndTamperingFails) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    PublicKey key = public_vector(c.name);
    const Bytes& sig = vec(std::string(c.name) + "_signature");
    EXPECT_TRUE(key.verify(kMessage, sig));
    EXPECT_FALSE(key.verify(text_bytes("kitebarrow keyz"), sig));
    EXPECT_FALSE(key.verify(kMessage, flipped(sig, sig.size() - 5)));
    EXPECT_FALSE(key.verify(kMessage, Bytes(sig.begin(), sig.end() - 1)));
    EXPECT_FALSE(key.verify(kMessage, {}));
    for (const auto& other : kKeyCases) {
      if (other.type == c.type) continue;
      EXPECT_FALSE(public_vector(other.name).verify(kMessage, sig)) << "verified by " << other.name;
    }
  }
}

TEST(KeyVectors, OtherTypesPrivateKeysGiveThePublishedPublicKeys) {
  // The libp2p encodings of the other private key types: PKCS#1 for RSA, SEC1 for ECDSA,
  // the raw scalar for secp256k1. Their signatures, made here, must verify.
  Pkey rsa = private_from_der(EVP_PKEY_RSA, data_of(vec("rsa_private")));
  Pkey ecdsa = private_from_der(EVP_PKEY_EC, data_of(vec("ecdsa_private")));
  Bytes compressed;
  Pkey secp = secp256k1_private(data_of(vec("secp256k1_private")), compressed);
  ASSERT_TRUE(rsa && ecdsa && secp);
  EXPECT_EQ(spki(rsa.get()), public_vector("rsa").raw());
  EXPECT_EQ(spki(ecdsa.get()), public_vector("ecdsa").raw());
  EXPECT_EQ(compressed, public_vector("secp256k1").raw());

  struct Signed {
    const char* name;
    Bytes sig;
  };
  Bytes message = text_bytes("signed by OpenSSL");
  const Signed cases[] = {
      {"rsa", sign_sha256(rsa.get(), message)},
      {"ecdsa", sign_sha256(ecdsa.get(), message)},
      {"secp256k1", secp256k1_with_s(sign_sha256(secp.get(), message), false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicKey key = public_vector(c.name);
    EXPECT_TRUE(key.verify(message, c.sig));
    EXPECT_FALSE(key.verify(flipped(message, 0), c.sig));
    EXPECT_FALSE(key.verify(message, flipped(c.sig, c.sig.size() / 2)));
  }
}

TEST(KeyVectors, Secp256k1RefusesTheHighSTwinOfAValidSignature) {
  PublicKey key = public_vector("secp256k1");
  const Bytes& sig = vec("secp256k1_signature");
  EXPECT_TRUE(key.verify(kMessage, secp256k1_with_s(sig, false)));
  EXPECT_FALSE(key.verify(kMessage, secp256k1_with_s(sig, true)));
}

TEST(KeyVectors, Secp256k1RefusesTrailingBytesAfterTheSignature) {
  Bytes sig = vec("secp256k1_signature");
  sig.push_back(0x00);
  EXPECT_FALSE(public_vector("secp256k1").verify(kMessage, sig));
}

// ---- Ed25519 private keys -------------------------------------------------------------

TEST(Ed25519, PrivateKeyVectorRoundTripsAndSignsLikeJavaScript) {
  auto key = PrivateKey::unmarshal(vec("ed25519_private"));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->public_key().marshal(), vec("ed25519_public"));
  EXPECT_EQ(key->marshal(), vec("ed25519_private"));
  EXPECT_EQ(key->seed(), Bytes(vec("ed25519_private").begin() + 4, vec("ed25519_private").begin() + 36));
  // Ed25519 signatures are deterministic: the same bytes the JavaScript peer made.
  EXPECT_EQ(key->sign(kMessage), vec("ed25519_signature"));
  EXPECT_EQ(PrivateKey::from_seed(key->seed()).value().marshal(), key->marshal());
}

TEST(Ed25519, GeneratedKeysSignVerifyAndRoundTrip) {
  PrivateKey a = PrivateKey::generate();
  PrivateKey b = PrivateKey::generate();
  EXPECT_NE(a.seed(), b.seed());
  EXPECT_EQ(a.seed().size(), 32u);
  EXPECT_EQ(a.public_key().type(), KeyType::Ed25519);

  for (const Bytes& message : {Bytes{}, kMessage, Bytes(100000, 0xab)}) {
    SCOPED_TRACE(message.size());
    Bytes sig = a.sign(message);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(a.public_key().verify(message, sig));
    EXPECT_FALSE(b.public_key().verify(message, sig));
    EXPECT_FALSE(a.public_key().verify(message, flipped(sig, 0)));
    EXPECT_FALSE(a.public_key().verify(message, flipped(sig, 63)));
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(a.public_key().verify(longer, sig));
  }

  auto back = PrivateKey::unmarshal(a.marshal());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->seed(), a.seed());
  EXPECT_EQ(back->public_key(), a.public_key());
  EXPECT_EQ(PeerId::from_public_key(back->public_key()), PeerId::from_public_key(a.public_key()));
}

TEST(Ed25519, SeedMustBe32Bytes) {
  for (size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(PrivateKey::from_seed(Bytes(n, 7)).has_value());
  }
  EXPECT_TRUE(PrivateKey::from_seed(Bytes(32, 7)).has_value());
}

TEST(Ed25519, DefaultPrivateKeySignsNothing) {
  PrivateKey none;
  EXPECT_TRUE(none.sign(kMessage).empty());
}

TEST(Ed25519, LegacyPrivateKeyWithTheKeyTwiceIsAccepted) {
  Bytes data = data_of(vec("ed25519_private"));
  Bytes legacy = data;
  legacy.insert(legacy.end(), data.begin() + 32, data.end());
  auto key = PrivateKey::unmarshal(key_pb(1, legacy));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->marshal(), vec("ed25519_private"));  // written back in the current form

  legacy.back() ^= 1;
  EXPECT_FALSE(PrivateKey::unmarshal(key_pb(1, legacy)).has_value());
}

TEST(Ed25519, BadPrivateKeysAreRefused) {
  Bytes data = data_of(vec("ed25519_private"));
  Bytes other_pub = data;
  other_pub[40] ^= 1;  // public half not derived from the seed
  const struct {
    const char* name;
    Bytes pb;
  } cases[] = {
      {"empty", {}},
      {"garbage", text_bytes("not a key at all")},
      {"rsa private key", vec("rsa_private")},
      {"secp256k1 private key", vec("secp256k1_private")},
      {"ecdsa private key", vec("ecdsa_private")},
      {"public key message", vec("ed25519_public")},
      {"seed only", key_pb(1, BytesView(data).first(32))},
      {"63 bytes", key_pb(1, BytesView(data).first(63))},
      {"65 bytes", key_pb(1,
                          [&] {
                            Bytes d = data;
                            d.push_back(0);
                            return d;
                          }())},
      {"public half does not match", key_pb(1, other_pub)},
      {"missing Data", {0x08, 0x01}},
      {"missing Type",
       [&] {
         Bytes pb = key_pb(1, data);
         return Bytes(pb.begin() + 2, pb.end());
       }()},
      {"trailing field",
       [&] {
         Bytes pb = key_pb(1, data);
         pb.insert(pb.end(), {0x18, 0x01});
         return pb;
       }()},
      {"truncated",
       [&] {
         Bytes pb = vec("ed25519_private");
         pb.pop_back();
         return pb;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PrivateKey::unmarshal(c.pb);
    EXPECT_FALSE(key.has_value());
    if (!key) {
      EXPECT_FALSE(key.error().message().empty());
    }
  }
}

// ---- public key input checks --------------------------------------------------------

// A fresh key: `param` names the curve of an EC key; RSA keys have `bits`.
Bytes generated_spki(const char* alg, const char* param, size_t bits = 1024) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
      (param ? EVP_PKEY_CTX_set_group_name(ctx, param) == 1
             : !std::string_view(alg).starts_with("RSA") ||
                   EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1)) {
    EVP_PKEY_generate(ctx, &key);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!key) throw std::runtime_error(std::string("cannot generate a key of type ") + alg);
  Bytes out = spki(key);
  EVP_PKEY_free(key);
  return out;
}

TEST(PublicKeys, MalformedEncodingsAreRefused) {
  const Bytes ed = data_of(vec("ed25519_public"));
  const Bytes secp = data_of(vec("secp256k1_public"));
  const Bytes ecdsa = data_of(vec("ecdsa_public"));
  const Bytes rsa = data_of(vec("rsa_public"));
  auto with = [](Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  auto tweak = [](Bytes b, size_t at, uint8_t v) {
    b.at(at) = v;
    return b;
  };
  // x = 5 is no x-coordinate of a secp256k1 point (5^3 + 7 = 132 is no square mod p).
  Bytes secp_off_curve(33, 0);
  secp_off_curve[0] = 0x02;
  secp_off_curve[32] = 0x05;

  const struct {
    const char* name;
    Bytes pb;
  } cases[] = {
      // the message itself
      {"empty", {}},
      {"one byte", {0x08}},
      {"garbage", text_bytes("\xff\xff\xff\xff garbage")},
      {"missing Data", {0x08, 0x01}},
      {"missing Type", Bytes(vec("ed25519_public").begin() + 2, vec("ed25519_public").end())},
      {"unknown key type", key_pb(4, ed)},
      {"fields in reverse order",
       [&] {
         Bytes b{0x12, 0x20};
         b.insert(b.end(), ed.begin(), ed.end());
         return with(b, {0x08, 0x01});
       }()},
      {"extra field", with(vec("ed25519_public"), {0x18, 0x00})},
      {"trailing byte", with(vec("ed25519_public"), {0x00})},
      {"Type twice",
       [&] {
         Bytes p = vec("ed25519_public");
         p.insert(p.begin(), {0x08, 0x01});
         return p;
       }()},
      {"non-minimal Type varint",
       [&] {
         Bytes b{0x08, 0x81, 0x00, 0x12, 0x20};
         b.insert(b.end(), ed.begin(), ed.end());
         return b;
       }()},
      {"non-minimal length varint",
       [&] {
         Bytes b{0x08, 0x01, 0x12, 0xa0, 0x00};
         b.insert(b.end(), ed.begin(), ed.end());
         return b;
       }()},
      {"length past the end", tweak(vec("ed25519_public"), 3, 0x21)},
      {"truncated", Bytes(vec("rsa_public").begin(), vec("rsa_public").end() - 1)},
      // Ed25519
      {"ed25519 of 31 bytes", key_pb(1, BytesView(ed).first(31))},
      {"ed25519 of 33 bytes", key_pb(1, with(ed, {0}))},
      {"ed25519 empty", key_pb(1, {})},
      // secp256k1
      {"secp256k1 uncompressed prefix", key_pb(2, tweak(secp, 0, 0x04))},
      {"secp256k1 prefix zero", key_pb(2, tweak(secp, 0, 0x00))},
      {"secp256k1 of 32 bytes", key_pb(2, BytesView(secp).first(32))},
      {"secp256k1 of 65 bytes", key_pb(2,
                                       [&] {
                                         Bytes b = tweak(secp, 0, 0x04);
                                         b.insert(b.end(), 32, 0x01);
                                         return b;
                                       }())},
      {"secp256k1 point off the curve", key_pb(2, secp_off_curve)},
      {"secp256k1 x above the field", key_pb(2,
                                             [] {
                                               Bytes b(33, 0xff);
                                               b[0] = 0x02;
                                               return b;
                                             }())},
      // DER keys
      {"rsa garbage DER", key_pb(0, text_bytes("0\x82 not DER"))},
      {"rsa DER with a trailing byte", key_pb(0, with(rsa, {0x00}))},
      {"rsa truncated DER", key_pb(0, BytesView(rsa).first(rsa.size() - 1))},
      {"rsa of 1024 bits", key_pb(0, generated_spki("RSA", nullptr))},
      {"rsa type with an EC key", key_pb(0, ecdsa)},
      {"ecdsa type with an RSA key", key_pb(3, rsa)},
      {"ecdsa on P-384", key_pb(3, generated_spki("EC", "P-384"))},
      {"ecdsa on secp256k1", key_pb(3, generated_spki("EC", "secp256k1"))},
      {"ecdsa with a broken point", key_pb(3, flipped(ecdsa, ecdsa.size() - 1))},
      {"ecdsa DER with a trailing byte", key_pb(3, with(ecdsa, {0x00}))},
      {"ecdsa point at infinity",
       key_pb(3, Bytes{0x30, 0x19, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                       0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x02, 0x00, 0x00})},
      {"rsa type with an RSA-PSS key", key_pb(0, generated_spki("RSA-PSS", nullptr, 2048))},
      {"ecdsa type with raw ed25519 bytes", key_pb(3, ed)},
      {"ed25519 key in DER", key_pb(1, generated_spki("ED25519", nullptr))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::unmarshal(c.pb);
    EXPECT_FALSE(key.has_value()) << "accepted as type " << static_cast<int>(key->type());
  }
}

TEST(PublicKeys, FromRawChecksLikeUnmarshal) {
  EXPECT_FALSE(PublicKey::from_raw(KeyType::Ed25519, Bytes(31, 1)).has_value());
  EXPECT_FALSE(PublicKey::from_raw(KeyType::Secp256k1, data_of(vec("ed25519_public"))).has_value());
  EXPECT_FALSE(PublicKey::from_raw(static_cast<KeyType>(9), Bytes(32, 1)).has_value());
  auto key = PublicKey::from_raw(KeyType::Secp256k1, data_of(vec("secp256k1_public")));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->marshal(), vec("secp256k1_public"));
}

TEST(PublicKeys, DefaultKeyVerifiesNothing) {
  PublicKey none;
  EXPECT_FALSE(none.verify(kMessage, vec("ed25519_signature")));
}

// ---- peer ids ---------------------------------------------------------------------------

TEST(PeerIds, ParseEveryTextForm) {
  PeerId ed = PeerId::from_public_key(public_vector("ed25519"));
  PeerId rsa = PeerId::from_public_key(public_vector("rsa"));
  Bytes ed_cid = Cid{kCodecLibp2pKey, Multihash::decode(ed.bytes()).value()}.encode();
  Bytes rsa_cid = Cid{kCodecLibp2pKey, Multihash::decode(rsa.bytes()).value()}.encode();

  const struct {
    std::string text;
    std::string base58;
  } cases[] = {
      // the examples of the peer id document: one sha2-256 id in both forms, one inlined
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
      {"bafzaajaiaejcal72gwuz2or47oyxxn6b3rkwdmmkrxgkjxzy3rqt5kczyn7lcm3l",
       "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
      // secp256k1 ids begin with "16U"
      {"16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
      // other multibases of the same CIDs
      {"BAFZAAJAIAEJCAHWR5D5OFRFBIS4L5D6UWR57HU5TJODRYPFM6YAQ6DSC2R2PZYT6", ed.to_base58()},
      {multibase_encode('k', ed_cid).value(), ed.to_base58()},
      {multibase_encode('z', ed_cid).value(), ed.to_base58()},
      {multibase_encode('f', rsa_cid).value(), rsa.to_base58()},
      {multibase_encode('m', rsa_cid).value(), rsa.to_base58()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = PeerId::parse(c.text);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->to_base58(), c.base58);
    EXPECT_EQ(PeerId::parse(id->to_base58()).value(), *id);
  }
}

std::string base58_of_multihash(uint64_t code, BytesView digest) {
  return base58_encode(Multihash{code, Bytes(digest.begin(), digest.end())}.encode());
}

TEST(PeerIds, BadTextIsRefused) {
  PeerId ed = PeerId::from_public_key(public_vector("ed25519"));
  Multihash ed_mh = Multihash::decode(ed.bytes()).value();
  Bytes trailing = ed.bytes();
  trailing.push_back(0x00);

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain word", "hello"},
      {"base58 with a character outside the alphabet", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50"},
      {"truncated base58 id", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S"},
      {"bare multihash with a trailing byte", base58_encode(trailing)},
      {"CID with codec raw", Cid{kCodecRaw, ed_mh}.to_string()},
      {"CID with codec dag-pb", Cid{0x70, Multihash::sha256(text_bytes("x"))}.to_string()},
      {"CID with a broken base32 character", "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx1"},
      {"unknown multibase prefix", "#afzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"},
      {"sha2-256 digest of 20 bytes", base58_of_multihash(kMhSha256, Bytes(20, 1))},
      {"sha2-512 multihash", base58_of_multihash(0x13, Bytes(64, 1))},
      {"inlined bytes that are no key", base58_of_multihash(kMhIdentity, text_bytes("no key"))},
      {"inlined key longer than 42 bytes", base58_of_multihash(kMhIdentity, vec("ecdsa_public"))},
      {"inlined broken ed25519 key", base58_of_multihash(kMhIdentity, key_pb(1, Bytes(31, 1)))},
      {"very long text", "Qm" + std::string(5000, 'z')},
      {"leading blank", " QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = PeerId::parse(c.text);
    EXPECT_FALSE(id.has_value()) << id->to_base58();
    if (!id) {
      EXPECT_TRUE(id.error().message().starts_with("invalid peer id")) << id.error().message();
    }
  }
}

TEST(PeerIds, FromBytesChecksTheMultihash) {
  PeerId rsa = PeerId::from_public_key(public_vector("rsa"));
  EXPECT_EQ(PeerId::from_bytes(rsa.bytes()).value(), rsa);
  EXPECT_FALSE(PeerId::from_bytes({}).has_value());
  EXPECT_FALSE(PeerId::from_bytes(BytesView(rsa.bytes()).first(rsa.bytes().size() - 1)).has_value());
}

TEST(PeerIds, InlinedIdsGiveBackTheirKey) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    PublicKey key = public_vector(c.name);
    PeerId id = PeerId::parse(c.peer_id).value();
    auto extracted = id.extract_public_key();
    EXPECT_EQ(extracted.has_value(), c.inlined);
    if (extracted) {
      EXPECT_EQ(*extracted, key);
      EXPECT_EQ(PeerId::from_public_key(*extracted), id);
    }
  }
  EXPECT_FALSE(PeerId().extract_public_key().has_value());
}

TEST(PeerIds, MatchesOnlyTheKeyItCameFrom) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    PeerId id = PeerId::parse(c.peer_id).value();
    for (const auto& other : kKeyCases) {
      EXPECT_EQ(id.matches(public_vector(other.name)), other.type == c.type) << other.name;
    }
    EXPECT_FALSE(id.matches(PrivateKey::generate().public_key()));
  }
  PeerId none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.matches(public_vector("ed25519")));
}

TEST(PeerIds, WorkAsKeysOfHashedAndOrderedContainers) {
  std::unordered_set<PeerId> set;
  std::set<PeerId> ordered;
  for (const auto& c : kKeyCases) {
    set.insert(PeerId::parse(c.peer_cid).value());
    ordered.insert(PeerId::parse(c.peer_id).value());
  }
  EXPECT_EQ(set.size(), std::size(kKeyCases));
  EXPECT_EQ(ordered.size(), std::size(kKeyCases));
  for (const auto& c : kKeyCases) {
    PeerId id = PeerId::parse(c.peer_id).value();
    EXPECT_TRUE(set.contains(id)) << c.name;
    EXPECT_EQ(std::hash<PeerId>{}(id), std::hash<PeerId>{}(PeerId::parse(c.peer_cid).value()));
  }
}

}  // namespace
}  // namespace kb::p2p
